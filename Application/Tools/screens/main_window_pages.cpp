// Gallery pages of the main window: the empty frame with stand-ins for its panes.
#include "gallery_pages.h"

#include "Foundation/notification_center.h"
#include "Foundation/notification_names.h"
#include "Core/voice_call_manager.h"
#include "UserInterface/MainWindow/application_window_controller.h"

#include <QAbstractButton>

namespace {

QPixmap mainWindow(bool preferences)
{
    useIdleVoiceCallManager();
    QPixmap shot;
    {
        ApplicationWindowController controller(MainWindowPanes::placeholderPanes());
        controller.window();
        if (preferences) {
            controller.sidebarViewController()->toolbarViewController()->preferencesButton()->click();
            NotificationCenter::defaultCenter().post(QString::fromLatin1(kShowVoiceCallBubbleView));
        }
        shot = captureWidget(*controller.window());
    }
    VoiceCallManager::replaceSharedManager(nullptr);
    return shot;
}

std::vector<GalleryPage> mainWindowPages()
{
    return {
        {QStringLiteral("main-window"), [] { return mainWindow(false); }},
        {QStringLiteral("main-window-preferences-bubble"), [] { return mainWindow(true); }},
    };
}

}  // namespace

static const GalleryRegistration registration("main-window", &mainWindowPages);
