// Gallery pages of the main window: the empty frame with stand-ins for its panes.
#include "gallery_pages.h"

#include "Core/Foundation/notification_center.h"
#include "Core/Foundation/notification_names.h"
#include "Core/voice_call_manager.h"
#include "UserInterface/MainWindow/application_window_controller.h"

#include <QAbstractButton>

namespace {

// The call manager of the gallery: it places no calls and reaches no SIP client.
class SilentSIPService : public IVoiceCallSIPService {
public:
    void initializeClientToReceiveVoiceCallsForUser(const QString&) override {}
    void initiateVoiceCallForUser(const QString&, const QString&, SIPClientServiceHandlerWithCallIDAndError) override {}
    void acceptIncomingVoiceCall(std::int64_t, SIPClientServiceHandlerWithError) override {}
    void rejectIncomingVoiceCall(std::int64_t, SIPClientServiceHandlerWithError) override {}
    void dropCurrentVoiceCall(std::int64_t, SIPClientServiceHandlerWithError) override {}
    void setOutputDeviceToDefault() override {}
    void setSoundVolume(double) override {}
    void setInputVolume(double) override {}
};

class NoConversations : public IVoiceCallConversations {
public:
    void recordVoiceCallEventForMissedSession(const VoiceCallSessionPtr&) override {}
    void recordVoiceCallEventForCompletedSession(const VoiceCallSessionPtr&) override {}
};

QPixmap mainWindow(bool preferences)
{
    VoiceCallManager::replaceSharedManager(
        VoiceCallManager::make(std::make_shared<SilentSIPService>(), std::make_shared<NoConversations>()));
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
