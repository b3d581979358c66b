#pragma once

#include "UserInterface/Base/view_controller.h"

#include <QPointer>
#include <QString>
#include <QUrl>

#include "UserInterface/Controls/hyperlink.h"

#include <QLabel>

// The application's name and version, and links to the support form, the licence
// agreement and the terms of use (their addresses are build settings).
class PreferencesAboutViewController : public ViewController {
public:
    PreferencesAboutViewController();
    ~PreferencesAboutViewController() override;

    QLabel* versionNumber() const { return versionNumber_; }
    Hyperlink* supportLink() const { return supportLink_; }
    Hyperlink* licenseLink() const { return licenseLink_; }
    Hyperlink* termsLink() const { return termsLink_; }

    // "Tavlo Version <short version>"; never the build number.
    static QString versionLine();
    static QUrl supportURL();
    static QUrl licenseURL();
    static QUrl termsURL();

protected:
    void loadView() override;
    void awakeFromNib();

private:
    QPointer<QLabel> versionNumber_;
    QPointer<Hyperlink> supportLink_;
    QPointer<Hyperlink> licenseLink_;
    QPointer<Hyperlink> termsLink_;
};
