#pragma once

#include <QAbstractTableModel>

#include <functional>

// The rows of a one-column table whose cells are widgets laid over the rows: the model holds
// no data, only how many rows there are, read from the owner's list or set outright.
class RowTableModel final : public QAbstractTableModel {
public:
    enum class Selection { Allowed, None };

    explicit RowTableModel(QObject* parent, std::function<int()> count = {}, Selection selection = Selection::Allowed)
        : QAbstractTableModel(parent), count_(std::move(count)), selection_(selection)
    {
    }

    int rowCount(const QModelIndex& parent = {}) const override
    {
        if (parent.isValid()) return 0;
        return count_ ? count_() : rows_;
    }
    int columnCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : 1; }
    QVariant data(const QModelIndex&, int) const override { return {}; }
    Qt::ItemFlags flags(const QModelIndex& index) const override
    {
        const auto flags = QAbstractTableModel::flags(index);
        return selection_ == Selection::Allowed ? flags : flags & ~Qt::ItemIsSelectable;
    }

    // The owner's list changed: the table forgets its rows and asks again.
    void reload()
    {
        beginResetModel();
        endResetModel();
    }
    void setRowCount(int rows)
    {
        beginResetModel();
        rows_ = rows;
        endResetModel();
    }

private:
    std::function<int()> count_;
    Selection selection_;
    int rows_ = 0;
};
