#pragma once

#include <QColor>
#include <QTableView>
#include <QWidget>

#include <optional>

// The base of the table cells: paints its background colour, nothing when none is set.
class TableCellView : public QWidget {
public:
    explicit TableCellView(QWidget* parent = nullptr);

    std::optional<QColor> backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(std::optional<QColor> color);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::optional<QColor> backgroundColor_;
};

// An empty separator row; it never takes a selected look.
class SpacerCellView : public TableCellView {
public:
    explicit SpacerCellView(QWidget* parent = nullptr);
};

// A transparent table that can refuse all mouse input, and where a click into a text field
// inside a row starts editing at once.
class TableView : public QTableView {
public:
    explicit TableView(QWidget* parent = nullptr);

    bool disablesInteraction() const { return disablesInteraction_; }
    void setDisablesInteraction(bool disables);

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    bool disablesInteraction_ = false;
};
