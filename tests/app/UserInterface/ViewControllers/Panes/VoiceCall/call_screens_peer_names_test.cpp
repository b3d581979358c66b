// Every call screen that names the other person closes off the name from the words around it.
#include "UserInterface/ViewControllers/Panes/VoiceCall/rate_call_view_controller.h"
#include "UserInterface/ViewControllers/Panes/VoiceCall/voice_call_bubble_view.h"
#include "UserInterface/ViewControllers/Panes/VoiceCall/voice_call_overlay_window_controller.h"

#include "app/UserInterface/ViewControllers/Panes/VoiceCall/call_screens_fixture.h"
#include "app/support/peer_text_checks.h"

#include <QLabel>
#include <QWidget>

namespace {

using namespace tavlo::test;

using CallScreensPeerNamesTest = CallScreensFixture;

TEST_F(CallScreensPeerNamesTest, ANameLeavesNoIsolateOpenOnAnyCallScreen)
{
    LanguageManager::setStringTable(LanguageManager::StringTable{
        {QStringLiteral("VOICE_SENDING_CALL"), QStringLiteral("Calling %1...")},
        {QStringLiteral("VOICE_RECEIVING_CALL"), QStringLiteral("%1 is calling")},
    });
    for (const HostilePeerText& c : hostile_peer_texts()) {
        SCOPED_TRACE(c.what);
        const ContactModelPtr peer = contact(c.text);

        VoiceCallBubbleView bubble;
        bubble.setAttribute(Qt::WA_DontShowOnScreen);
        bubble.show();
        const struct {
            std::function<void()> prepare;
            QString tail;
        } texts[] = {
            {[&] { bubble.prepareForSendingCallToContact(peer); }, QStringLiteral("...")},
            {[&] { bubble.prepareForReceivingCallFromContact(peer); }, QStringLiteral(" is calling")},
        };
        for (const auto& t : texts) {
            t.prepare();
            const QLabel* label = bubble.contactNameLabel();
            ASSERT_TRUE(label->text().endsWith(t.tail)) << label->text().toStdString();
            EXPECT_TRUE(keeps_the_rest_of_the_line(label->text(), label->text().size() - t.tail.size(), label->font()));
        }

        auto overlay = VoiceCallOverlayWindowController::controllerWithContact(peer);
        QWidget* window = overlay->window();
        const QLabel* overlayName = overlay->contactNameLabel();
        EXPECT_TRUE(keeps_the_rest_of_the_line(overlayName->text(), overlayName->text().size(), overlayName->font()));
        EXPECT_TRUE(keeps_the_rest_of_the_line(window->windowTitle(), window->windowTitle().size(), window->font()));

        auto pane = RateCallViewController::controllerWithSession(VoiceCallSession::sessionWithContact(peer, 70, 5));
        pane->view();
        const QLabel* rated = pane->contactNameLabel();
        ASSERT_NE(rated, nullptr);
        EXPECT_TRUE(rated->text().contains(c.text.right(2))) << rated->text().toStdString();
        EXPECT_TRUE(keeps_the_rest_of_the_line(rated->text(), rated->text().size(), rated->font()));
    }
    LanguageManager::setStringTable(std::nullopt);
}

}  // namespace
