/*
 * Runs the conversation pane as a vertical split of three rows: the toolbar, a content row that is
 * swapped out, and the compose box. Notifications switch the content row between the transcript,
 * the call screen and the rating screen. Each display method swaps the content through
 * showContent, records displayState_, posts a request to show or hide the call bubble, reapplies
 * the row heights and then hands on the keyboard through focusContent. showContent sets
 * keyboardFollowsContent_ and focusContent clears it, so the two must run in that order.
 */
#include "UserInterface/ViewControllers/Panes/Conversation/conversation_split_view_pane_view_controller.h"
#include "Foundation/notification_names.h"

#include "Foundation/app_log.h"
#include "Foundation/notification_names.h"
#include "Core/contacts_manager.h"
#include "Core/voice_call_manager.h"
#include "Models/conversation_model.h"
#include "UserInterface/Base/focus_order.h"
#include "UserInterface/Base/focus_return.h"
#include "UserInterface/Base/pane_keys.h"
#include "UserInterface/Base/split_view.h"
#include "UserInterface/Base/view.h"
#include "UserInterface/ViewControllers/Panes/Conversation/conversation_split_view_toolbar_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Conversation/message_view_controller.h"

#include <QApplication>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

namespace {

// The content row's gap under the toolbar as the divider limits count it: the toolbar's
// 45 green points and its 2-point line.
constexpr double ToolbarBand = 45.0;
// The 45 and 2 make up the 47-point gap that the divider limits subtract from the window height.
constexpr double ToolbarLine = 2.0;
// The highest position the compose divider's maximum limit allows.
constexpr double MaximumComposeHeight = 200.0;

// Posts the name with no object and no user info.
void post(const char* name)
{
    NotificationCenter::defaultCenter().post(QString::fromLatin1(name));
}

// A widget that is null, disabled, hidden or has NoFocus would not take setFocus, so the focus
// code skips it.
bool canTakeFocus(const QWidget* widget)
{
    return widget && widget->isEnabled() && widget->isVisible() && widget->focusPolicy() != Qt::NoFocus;
}

std::shared_ptr<VoiceCallManager> callManager()
{
    return VoiceCallManager::sharedManager();
}

}  // namespace

ConversationSplitViewPaneViewController::ConversationSplitViewPaneViewController()
    : ConversationSplitViewPaneViewController(ConversationPaneParts::standardFactories())
{
}

// Any factory left empty is filled from the standard set, so later calls such as
// parts_.makeRateCall(session) can skip a null check.
ConversationSplitViewPaneViewController::ConversationSplitViewPaneViewController(ConversationPaneParts::Factories parts)
    : parts_(std::move(parts))
{
    const ConversationPaneParts::Factories standard = ConversationPaneParts::standardFactories();
    if (!parts_.makeTranscript) parts_.makeTranscript = standard.makeTranscript;
    if (!parts_.makeCallScreen) parts_.makeCallScreen = standard.makeCallScreen;
    if (!parts_.makeRateCall) parts_.makeRateCall = standard.makeRateCall;
    if (!parts_.makeCallButton) parts_.makeCallButton = standard.makeCallButton;
    setObjectName(QStringLiteral("conversationSplitViewPaneViewController"));
    toolbarViewController_ = std::make_shared<ConversationSplitViewToolbarViewController>(parts_.makeCallButton);
    conversationMessagesViewController_ = parts_.makeTranscript();
    composeMessageViewController_ = std::make_shared<MessageViewController>();
    voiceChatViewController_ = parts_.makeCallScreen();
}

ConversationSplitViewPaneViewController::~ConversationSplitViewPaneViewController()
{
    // Drops the observer handles before the other members, because every block registered in
    // prepareNotificationObservers captures this.
    observers_.clear();
}

void ConversationSplitViewPaneViewController::loadView()
{
    auto* view = new View();
    view->setObjectName(QStringLiteral("conversationSplitViewPane"));
    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* split = new SplitView(Qt::Vertical, view);
    split->setObjectName(QStringLiteral("splitView"));
    layout->addWidget(split);
    splitView_ = split;
    setView(view);

    QWidget* toolbar = toolbarViewController_->view();
    // The toolbar row keeps the same fixed height that resizeMessageViewToNewHeight and divider
    // 0's limits use.
    toolbar->setFixedHeight(static_cast<int>(ToolbarHeight));
    split->addWidget(toolbar);
    // Stands for the content until the first display puts the transcript there.
    auto* content = new QWidget();
    split->addWidget(content);
    split->addWidget(composeMessageViewController_->view());
    // Only the content row takes up extra height when the window grows; the toolbar and compose
    // rows stay fixed.
    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 1);
    split->setStretchFactor(2, 0);

    // showContent puts the transcript into index 1 in place of the placeholder, which is why the
    // placeholder can be deleted right after.
    displayConversationView();
    delete content;  // no longer in the split view

    // The zero-width, disabled handles stop the user from dragging a divider, so only
    // resizeMessageViewToNewHeight sets the row heights.
    split->setDividerThickness(0);
    for (int i = 0; i < split->count(); ++i) split->handle(i)->setEnabled(false);
    // The compose row starts at height 0 until a resize notification gives it a height.
    resizeMessageViewToNewHeight(0);

    prepareNotificationObservers();
    isDisplayed_ = true;
    // The content is swapped as calls come and go; the keyboard still goes top to bottom.
    FocusOrder::setAreas(view, [this] {
        // The lambda reads the split each time it runs, so index 1 is whatever content is on
        // screen at that moment.
        return splitView_ ? QList<QWidget*>{splitView_->widget(0), splitView_->widget(1), splitView_->widget(2)}
                          : QList<QWidget*>{};
    });
}

void ConversationSplitViewPaneViewController::observe(const char* name, NotificationCenter::Block block)
{
    NotificationCenter& center = NotificationCenter::defaultCenter();
    // An empty object filter accepts a post from any sender. With PostingThread delivery, the
    // block runs on the thread that posted.
    observers_.emplace_back(center, center.addObserver(QString::fromLatin1(name), {}, NotificationDelivery::PostingThread,
                                                       std::move(block)));
}

void ConversationSplitViewPaneViewController::prepareNotificationObservers()
{
    observe(kDidSelectContactFromList, [this](const Notification& n) {
        handleDisplayViewForContact(
            n.userInfo.value(QString::fromLatin1(ContactListNotificationSelectedContactKey)).value<ContactModelPtr>());
    });
    observe(kDidSelectConversationFromList, [this](const Notification& n) {
        const auto conversation = n.userInfo.value(QString::fromLatin1(ConversationListNotificationSelectedConversationKey))
                                      .value<ConversationModelPtr>();
        // A conversation is matched to its contact by its key. A missing conversation gives a null
        // contact, which leads to the transcript.
        handleDisplayViewForContact(conversation ? ContactsManager::contactForPublicKey(conversation->conversationKey())
                                                 : nullptr);
    });
    observe(kDidRequestToVoiceCallContact, [this](const Notification& n) {
        handleRequestToVoiceCallContact(
            n.userInfo.value(QString::fromLatin1(VoiceCallManagerContactKey)).value<ContactModelPtr>());
    });
    observe(kDidRequestToShowVoiceCall, [this](const Notification& n) {
        const auto contact = n.userInfo.value(QString::fromLatin1(VoiceCallManagerContactKey)).value<ContactModelPtr>();
        // The call screen opens only while a call is going on.
        if (contact && callManager()->isCurrentlyInSession()) displayVoiceCallViewWithContact(contact);
    });
    observe(kVoiceCallManagerSessionDidUpdate, [this](const Notification& n) {
        // Only the shared manager's call is the one on screen.
        if (n.object != QVariant::fromValue(callManager())) return;
        handleVoiceCallSession(
            n.userInfo.value(QString::fromLatin1(VoiceCallManagerNotificationSessionKey)).value<VoiceCallSessionPtr>());
    });
    // Completing a rating is the only path out of DisplayStateRateCall, because
    // handleDisplayViewForContact ignores selections while the rating is shown.
    observe(kDidCompleteRateVoiceCall, [this](const Notification&) { displayConversationView(); });
    observe(kDidRequestToViewConversation, [this](const Notification&) { displayConversationView(); });
    observe(kResizeComposeMessageView,
            [this](const Notification& n) { didReceiveResizeMessageViewWithHeightNotification(n); });
    // The display methods post these names themselves, so isDisplayed_ also changes when the pane
    // swaps its own content.
    observe(kDidShowConversationView, [this](const Notification&) { isDisplayed_ = true; });
    observe(kDidHideConversationView, [this](const Notification&) { isDisplayed_ = false; });
}

void ConversationSplitViewPaneViewController::showContent(QWidget* content)
{
    // Before the view exists there is no split, and nothing is swapped.
    SplitView* split = splitView_.data();
    if (!split || !content) return;
    QWidget* old = split->viewAtSubviewIndex(1);
    QWidget* focus = QApplication::focusWidget();
    // The keyboard was in the part that goes (the call screen, the rating, the compose box
    // hidden with the transcript): it follows into what replaces it.
    keyboardFollowsContent_ =
        focus && old != content &&
        ((old && (old == focus || old->isAncestorOf(focus))) || composeMessageViewController_->view()->isAncestorOf(focus));
    // The widget that held focus in the transcript is remembered when the transcript leaves, so
    // displayConversationView can give the focus back to it.
    if (old != content && old == conversationMessagesViewController_.controller->view())
        focusInConversation_ = keyboardFollowsContent_ ? focus : nullptr;
    if (old != content) split->setView(content, 1);
    // show() is called even when the content is unchanged, so content that was hidden becomes
    // visible again.
    content->show();
}

void ConversationSplitViewPaneViewController::focusContent(QWidget* content, QWidget* preferred)
{
    // The flag is used once: it is cleared before any focus change, so a later call without a new
    // showContent does nothing.
    if (!keyboardFollowsContent_) return;
    keyboardFollowsContent_ = false;
    // Focus goes to the first of these that works: the preferred widget, the pane's own choice
    // through PaneKeys, the first control in the content, and last the content itself.
    if (canTakeFocus(preferred)) {
        preferred->setFocus(Qt::OtherFocusReason);
        return;
    }
    if (PaneKeys::focusShownPane(content)) return;
    if (QWidget* control = FocusReturn::firstControlIn(content)) {
        control->setFocus(Qt::OtherFocusReason);
        return;
    }
    // Its controls come just after (a call coming in): the content hands the keyboard on.
    content->setFocus(Qt::OtherFocusReason);
}

void ConversationSplitViewPaneViewController::handleDisplayViewForContact(const ContactModelPtr& contact)
{
    // While the rating is shown, picking a contact or a conversation does not replace it.
    if (displayState_ == DisplayStateRateCall) return;
    const auto manager = callManager();
    const auto key = contact ? contact->publicKey() : std::nullopt;
    // The call screen opens only when the call in progress is with this same contact; any other
    // contact, or none, gets the transcript.
    if (key && manager->isCurrentlyInSession() && manager->hasCurrentSessionWithContactPublicKey(*key))
        displayVoiceCallViewWithContact(contact);
    else
        displayConversationView();
}

void ConversationSplitViewPaneViewController::displayConversationView()
{
    // view() is called first so the pane's view exists before its parts are swapped.
    view();
    showContent(conversationMessagesViewController_.controller->view());
    composeMessageViewController_->view()->setVisible(true);
    displayState_ = DisplayStateConversation;
    requestToShowVoiceCallBubbleViewIfNecessary();
    redrawSplitView();
    // The remembered widget is taken and cleared. It gets the focus back only if it is still
    // inside this pane and can take focus; otherwise the compose text view gets it.
    QWidget* before = std::exchange(focusInConversation_, nullptr);
    focusContent(conversationMessagesViewController_.controller->view(),
                 before && view()->isAncestorOf(before) && canTakeFocus(before) ? before
                                                                                : composeMessageViewController_->textView());
    post(kDidShowConversationView);
}

void ConversationSplitViewPaneViewController::displayVoiceCallViewWithContact(const ContactModelPtr& contact)
{
    view();
    // The setContact hook may be empty when an injected factory leaves it unset.
    if (voiceChatViewController_.setContact) voiceChatViewController_.setContact(contact);
    showContent(voiceChatViewController_.controller->view());
    // The compose box is hidden, and resizeMessageViewToNewHeight still gives its row the proposed
    // height.
    composeMessageViewController_->view()->setVisible(false);
    displayState_ = DisplayStateVoiceCall;
    requestToHideVoiceCallBubbleView();
    redrawSplitView();
    focusContent(voiceChatViewController_.controller->view());
    post(kDidHideConversationView);
}

void ConversationSplitViewPaneViewController::displayRateCallViewWithSession(const VoiceCallSessionPtr& session)
{
    view();
    // The previous rating controller is kept alive until this method returns, so its view is not
    // destroyed before showContent has taken it out of the split.
    auto previous = rateCallViewController_;
    rateCallViewController_ = parts_.makeRateCall(session);
    // The factory may return no controller; the content row then keeps whatever it showed.
    if (rateCallViewController_) showContent(rateCallViewController_->view());
    composeMessageViewController_->view()->setVisible(false);
    displayState_ = DisplayStateRateCall;
    requestToHideVoiceCallBubbleView();
    redrawSplitView();
    if (rateCallViewController_) {
        // The rating asks for an answer: it takes the keyboard wherever it was (the call's
        // screen, the sidebar, an inactive window), not from a field that stays in view while
        // the user types in it.
        QWidget* rating = rateCallViewController_->view();
        if (rating->isVisible() && !PaneKeys::isTypingIn(rating->window())) keyboardFollowsContent_ = true;
        focusContent(rating);
    }
    post(kDidHideConversationView);
}

void ConversationSplitViewPaneViewController::handleVoiceCallSession(const VoiceCallSessionPtr& session)
{
    // A null session is ignored.
    if (!session) return;
    switch (session->status()) {
    case VoiceCallSession::VoiceCallStatusIncoming: {
        const ContactModelPtr caller = session->contact();
        // The transcript's contact hook may be empty, which counts as no open conversation.
        const ContactModelPtr open =
            conversationMessagesViewController_.contact ? conversationMessagesViewController_.contact() : nullptr;
        // An incoming call from the contact whose conversation is open takes over the content row.
        // A call from anyone else only updates the call screen and asks for the bubble.
        if (open && open == caller) {
            displayVoiceCallViewWithContact(caller);
            if (!isDisplayed_) requestToShowVoiceCallBubbleViewIfNecessary();
        } else {
            if (voiceChatViewController_.setContact) voiceChatViewController_.setContact(caller);
            requestToShowVoiceCallBubbleViewIfNecessary();
        }
        if (voiceChatViewController_.receiveVoiceCall) voiceChatViewController_.receiveVoiceCall();
        // The call wants an answer soon: its screen takes the keyboard onto Answer, as the
        // bubble does, also from the sidebar or an inactive window, though not from a field
        // that stays in view while the user types in it.
        QWidget* screen = voiceChatViewController_.controller->view();
        const QWidget* focus = screen->window()->focusWidget();
        // The keyboard moves only if the screen is visible, the focus is not already inside it,
        // and the user is not typing.
        if (screen->isVisible() && !(focus && (focus == screen || screen->isAncestorOf(focus))) &&
            !PaneKeys::isTypingIn(screen->window()))
            PaneKeys::focusShownPane(screen);
        break;
    }
    case VoiceCallSession::VoiceCallStatusEnded:
    case VoiceCallSession::VoiceCallStatusRejected:
    case VoiceCallSession::VoiceCallStatusFailed:
        requestToHideVoiceCallBubbleView();
        displayConversationView();
        break;
    case VoiceCallSession::VoiceCallStatusCompleted: {
        const auto manager = callManager();
        // The session count is updated before shouldRateSession is asked.
        manager->updateNumberOfSessions();
        if (manager->shouldRateSession())
            displayRateCallViewWithSession(session);
        else
            displayConversationView();
        // The bubble is hidden after the content changes, whichever screen was chosen.
        requestToHideVoiceCallBubbleView();
        break;
    }
    default:
        break;
    }
}

void ConversationSplitViewPaneViewController::handleRequestToVoiceCallContact(const ContactModelPtr& contact)
{
    const auto manager = callManager();
    // A new call starts only when none is going on. Otherwise the call screen just shows the
    // contact, even when the contact is null.
    if (!manager->isCurrentlyInSession() && contact) {
        try {
            manager->startVoiceCallWithContact(contact);
        } catch (const std::exception& e) {
            // A call being placed already: the call screen shows that one.
            appLog(QStringLiteral("ERROR: Could not start a voice call: %1").arg(QString::fromUtf8(e.what())));
        }
    }
    // The screen is shown even when starting the call failed, so that the call already being
    // placed is visible.
    displayVoiceCallViewWithContact(contact);
}

void ConversationSplitViewPaneViewController::requestToShowVoiceCallBubbleViewIfNecessary()
{
    if (callManager()->isCurrentlyInSession()) post(kShowVoiceCallBubbleView);
}

void ConversationSplitViewPaneViewController::requestToHideVoiceCallBubbleView()
{
    post(kHideVoiceCallBubbleView);
}

void ConversationSplitViewPaneViewController::didReceiveResizeMessageViewWithHeightNotification(
    const Notification& notification)
{
    const QVariant value = notification.userInfo.value(QString::fromLatin1(ResizeMessageViewWithHeightKey));
    bool ok = false;
    const float height = value.toFloat(&ok);
    // A value that is missing, not a number, infinite or NaN leaves the layout as it was.
    if (!ok || !std::isfinite(height)) return;
    resizeMessageViewToNewHeight(height);
}

void ConversationSplitViewPaneViewController::resizeMessageViewToNewHeight(double height)
{
    // The height is stored even before the split exists, so redrawSplitView can apply it later.
    proposedComposeMessageViewHeight_ = height;
    SplitView* split = splitView_.data();
    if (!split) return;
    // The height is rounded and clamped at zero: 57.6 gives 58, and -3 gives 0.
    const int compose = std::max(0, static_cast<int>(std::lround(height)));
    const int toolbar = static_cast<int>(ToolbarHeight);
    composeMessageViewController_->view()->setFixedHeight(compose);
    toolbarViewController_->view()->setFixedHeight(toolbar);
    // The content row takes what remains. Example: a split 600 high with a toolbar of 47, a
    // compose row of 58 and handles 0 wide gives 495, and never less than 0.
    const int content = std::max(0, split->height() - toolbar - compose - 2 * split->handleWidth());
    split->setSizes({toolbar, content, compose});
    split->update();
}

void ConversationSplitViewPaneViewController::redrawSplitView()
{
    // Reapplies the last proposed compose height, so the rows are sized again after the content or
    // the compose box's visibility changes.
    resizeMessageViewToNewHeight(proposedComposeMessageViewHeight_);
}

// Divider 0 has the same minimum and maximum, so it is pinned under the toolbar. Example for
// divider 1: a window 700 high with a compose height of 60 gives a minimum of 593.
double ConversationSplitViewPaneViewController::constrainMinCoordinate(double, int dividerIndex) const
{
    switch (dividerIndex) {
    case 0:
        return ToolbarHeight;
    case 1: {
        const QWidget* window = splitView_ ? splitView_->window() : nullptr;
        const double height = window ? window->height() : 0.0;
        return height - ToolbarBand - ToolbarLine - proposedComposeMessageViewHeight_;
    }
    case 2:
        return proposedComposeMessageViewHeight_;
    default:
        appLog(QStringLiteral("ERROR: ChatPaneViewController must not have more than three views in the NSSplitView."));
        return 0;
    }
}

// Divider 1's maximum leaves only the 47-point gap: 700 - 47 = 653. Divider 2's maximum is 200.
double ConversationSplitViewPaneViewController::constrainMaxCoordinate(double, int dividerIndex) const
{
    switch (dividerIndex) {
    case 0:
        return ToolbarHeight;
    case 1: {
        const QWidget* window = splitView_ ? splitView_->window() : nullptr;
        const double height = window ? window->height() : 0.0;
        return height - ToolbarBand - ToolbarLine;
    }
    case 2:
        return MaximumComposeHeight;
    default:
        appLog(QStringLiteral("ERROR: ChatPaneViewController must not have more than three views in the NSSplitView."));
        return 0;
    }
}
