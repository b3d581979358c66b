#pragma once

#include "Foundation/notification_center.h"
#include "UserInterface/Base/table_view.h"
#include "UserInterface/Base/view_controller.h"

#include <QPointer>
#include <QString>

#include <QLabel>
class QStandardItemModel;

// One row of the preferences list: title and subtitle on white, a grey line along its
// bottom, and an arrow only while the row is selected.
class PreferencesListTableCellView : public TableCellView {
public:
    explicit PreferencesListTableCellView(QWidget* parent = nullptr);

    QString title() const { return title_; }
    QString subtitle() const { return subtitle_; }
    // A null text shows as empty.
    void setTitle(const QString& title);
    void setSubtitle(const QString& subtitle);
    // The row's look: always light on white; the arrow marks the selected row.
    void setBackgroundStyle(bool rowIsSelected);

    QLabel* titleLabel() const { return titleLabel_; }
    QLabel* subtitleLabel() const { return subtitleLabel_; }
    QLabel* arrow() const { return arrow_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QString title_;
    QString subtitle_;
    QLabel* titleLabel_;
    QLabel* subtitleLabel_;
    QLabel* arrow_;
};

// The sidebar's list of preference panes. Choosing a row (mouse or keyboard) posts
// "kDidSelectPreferenceFromList" with the row's entry; the rows the list selects by itself
// (row 0 at load and after a nickname change) post nothing.
class PreferencesListViewController : public ViewController {
public:
    static constexpr int rowHeight = 64;

    PreferencesListViewController();
    ~PreferencesListViewController() override;

    TableView* tableView() const { return tableView_; }

    int numberOfRowsInTableView() const;
    // The cell shown in the row; null before the view is loaded or outside the rows.
    PreferencesListTableCellView* tableViewViewForRow(int row) const;
    int tableViewHeightOfRow(int row) const;
    // Posts "kDidSelectPreferenceFromList" with the row's entry and answers true.
    bool tableViewShouldSelectRow(int row);

protected:
    void loadView() override;
    void prepareTable();

private:
    void reloadData();
    void selectRowWithoutNotice(int row);
    void updateArrows();

    QPointer<TableView> tableView_;
    QStandardItemModel* rows_ = nullptr;
    ScopedNotificationObserver nicknameObserver_;
};
