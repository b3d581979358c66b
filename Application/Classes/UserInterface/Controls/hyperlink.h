#pragma once

#include <QLabel>
#include <QUrl>

// A centred, blue, underlined link with a pointing hand over it.
class Hyperlink : public QLabel {
public:
    explicit Hyperlink(QWidget* parent = nullptr);

    void setLinkInTextField(const QUrl& url, const QString& text);
};
