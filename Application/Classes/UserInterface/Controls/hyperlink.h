#pragma once

#include <QLabel>
#include <QUrl>

// A centred, blue, underlined link with a pointing hand over it. Tab lands on the link itself,
// which Return then opens, and a ring shows it has the keyboard.
class Hyperlink : public QLabel {
public:
    explicit Hyperlink(QWidget* parent = nullptr);

    void setLinkInTextField(const QUrl& url, const QString& text);

protected:
    void focusInEvent(QFocusEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QString linkText_;
};
