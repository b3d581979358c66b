#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

namespace tavlo::test {

// Answers each real alert dialog that shows with the key, as a person at the keyboard would,
// while the object lives; counts the dialogs answered.
class AlertAnswerer {
public:
    explicit AlertAnswerer(Qt::Key key)
    {
        QObject::connect(&poll_, &QTimer::timeout, [this, key] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible()) return;
            ++answered_;
            QTest::keyClick(box->focusWidget() ? box->focusWidget() : box, key);
        });
        poll_.start(5);
    }
    int answered() const { return answered_; }

private:
    QTimer poll_;
    int answered_ = 0;
};

}  // namespace tavlo::test
