#pragma once

#include <QWidget>

// The compose box's background: white, with a band of the main green 2 high along its top.
class ComposeMessageView : public QWidget {
public:
    explicit ComposeMessageView(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};
