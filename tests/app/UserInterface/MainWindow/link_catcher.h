#pragma once

#include <QDesktopServices>
#include <QList>
#include <QObject>
#include <QUrl>

namespace tavlo::test {

// Takes the web links the program hands to the desktop while it lives, so that none reaches
// a browser; they are kept to be read.
class LinkCatcher : public QObject {
    Q_OBJECT

public:
    LinkCatcher()
    {
        for (const char* scheme : {"http", "https"}) QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "open");
    }
    ~LinkCatcher() override
    {
        for (const char* scheme : {"http", "https"}) QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }

    QList<QUrl> opened;

public Q_SLOTS:
    void open(const QUrl& url) { opened.append(url); }
};

}  // namespace tavlo::test
