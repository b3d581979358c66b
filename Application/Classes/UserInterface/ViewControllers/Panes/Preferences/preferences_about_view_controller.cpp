/*
 * Fills the About pane. loadView builds the layout and then calls awakeFromNib, which puts the
 * version line and the three links into the widgets just made, so awakeFromNib can only run after
 * loadView. The short version and the three addresses come from build-time macros, each with a
 * fallback here.
 */
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_about_view_controller.h"

#include "UserInterface/Base/fonts.h"
#include "UserInterface/Base/plain_text.h"
#include "UserInterface/Base/view.h"
#include "UserInterface/Controls/hyperlink.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_pane_layout.h"

#include <QLabel>
#include <QVBoxLayout>

#ifndef TAVLO_SHORT_VERSION
// Used when the build defines no short version, so the version line then ends in 0.
#define TAVLO_SHORT_VERSION "0"
#endif
#ifndef TAVLO_SUPPORT_URL
#define TAVLO_SUPPORT_URL "https://tavlo.net/support"
#endif
#ifndef TAVLO_LICENSE_URL
#define TAVLO_LICENSE_URL "https://tavlo.net/license"
#endif
#ifndef TAVLO_TERMS_URL
#define TAVLO_TERMS_URL "https://tavlo.net/terms"
#endif

PreferencesAboutViewController::PreferencesAboutViewController() = default;
PreferencesAboutViewController::~PreferencesAboutViewController() = default;

QString PreferencesAboutViewController::versionLine()
{
    // The version is formatted into its own phrase first and then placed after the application
    // name. For a short version of 2.4, the line is the name followed by "Version 2.4".
    const QString version = QStringLiteral("Version %1").arg(QStringLiteral(TAVLO_SHORT_VERSION));
    return QStringLiteral("Tavlo %1").arg(version);
}

QUrl PreferencesAboutViewController::supportURL()
{
    return QUrl(QStringLiteral(TAVLO_SUPPORT_URL));
}

QUrl PreferencesAboutViewController::licenseURL()
{
    return QUrl(QStringLiteral(TAVLO_LICENSE_URL));
}

QUrl PreferencesAboutViewController::termsURL()
{
    return QUrl(QStringLiteral(TAVLO_TERMS_URL));
}

void PreferencesAboutViewController::loadView()
{
    using namespace PreferencesPaneLayout;
    View* view = makePaneView(QStringLiteral("PreferencesAboutViewController"));

    // Starts with empty text; awakeFromNib sets the version line.
    versionNumber_ = plainLabel(QStringLiteral("versionNumber"), {}, view);
    versionNumber_->setFont(applicationFont(QStringLiteral("OpenSans-Light"), 26));
    versionNumber_->setStyleSheet(QStringLiteral("color: #333333; background: transparent;"));
    versionNumber_->setAlignment(Qt::AlignHCenter);

    supportLink_ = new Hyperlink(view);
    supportLink_->setObjectName(QStringLiteral("supportLink"));
    licenseLink_ = new Hyperlink(view);
    licenseLink_->setObjectName(QStringLiteral("licenseLink"));
    termsLink_ = new Hyperlink(view);
    termsLink_->setObjectName(QStringLiteral("termsLink"));
    for (Hyperlink* link : {supportLink_.data(), licenseLink_.data(), termsLink_.data()})
        link->setFont(applicationFont(QStringLiteral("OpenSans"), 18));

    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(60, 80, 60, 40);
    layout->setSpacing(18);
    layout->addWidget(versionNumber_);
    layout->addSpacing(20);
    layout->addWidget(supportLink_);
    layout->addWidget(licenseLink_);
    layout->addWidget(termsLink_);
    layout->addStretch(1);
    setView(view);
    // Called at this point because the widgets it fills exist only from here on. Their text is set
    // after setView.
    awakeFromNib();
}

void PreferencesAboutViewController::awakeFromNib()
{
    versionNumber_->setText(versionLine());
    supportLink_->setLinkInTextField(supportURL(), QStringLiteral("Support"));
    licenseLink_->setLinkInTextField(licenseURL(), QStringLiteral("License Agreement"));
    termsLink_->setLinkInTextField(termsURL(), QStringLiteral("Terms of use"));
}
