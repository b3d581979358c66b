#pragma once

#include <QWidget>

// The window of a launch that waits for the user's previous program to finish closing, so a
// person who opened Tavlo sees it opening at once rather than nothing. Closing it gives the
// launch up.
class LaunchWaitWindow final : public QWidget {
public:
    LaunchWaitWindow();

    bool closedByUser() const { return closedByUser_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    bool closedByUser_ = false;
};
