/*
 * Builds and runs the main window: a horizontal split view with the sidebar at index 0 and either
 * the conversation pane or the preferences pane at index 1, plus a call bubble floating at the top
 * right when the panes supply one. loadWindow creates the window, restores its saved frame, makes
 * the pane controllers, subscribes to call notifications and then shows the sidebar and the
 * conversation. After that, the sidebar's delegate calls swap the right pane. An event filter on
 * the window keeps the bubble placed and the frame saved on resize, move and state changes, and
 * turns an unused Escape into showing the current call. The frame is stored in the user defaults
 * as text through stringFromFrame and frameFromString.
 */
#include "UserInterface/MainWindow/application_window_controller.h"

#include "Foundation/notification_names.h"
#include "Foundation/user_defaults.h"
#include "Core/voice_call_manager.h"
#include "Models/voice_call_session.h"
#include "UserInterface/Base/focus_order.h"
#include "UserInterface/Base/focus_return.h"
#include "UserInterface/Base/pane_keys.h"
#include "UserInterface/Controls/Buttons/image_buttons.h"
#include "UserInterface/MainWindow/sidebar_pane_toolbar_view_controller.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Puts the view at the index of the split view, appending while the split view has fewer.
void placeView(SplitView* splitView, QWidget* view, int index)
{
    if (!splitView || !view) return;
    // While slot index exists, the view goes into it through setView. Otherwise it is inserted,
    // which on a pane's first display fills the slot.
    if (splitView->count() > index)
        splitView->setView(view, index);
    else
        splitView->insertWidget(index, view);
    view->show();
}

}  // namespace

ApplicationWindowController::ApplicationWindowController(MainWindowPanes panes, std::shared_ptr<UserDefaults> frameDefaults)
    : panes_(std::move(panes)), frameDefaults_(std::move(frameDefaults))
{
}

// The observer holders are cleared first so that no call notification runs a handler during
// teardown. The focus watch is disconnected, the sidebar's back pointer is dropped, and the window
// stops sending its events here.
ApplicationWindowController::~ApplicationWindowController()
{
    bubbleObservers_.clear();
    QObject::disconnect(focusWatch_);
    if (sidebarViewController_) sidebarViewController_->setDelegate(nullptr);
    if (Window* window = isWindowLoaded() ? this->window() : nullptr) window->removeEventFilter(this);
}

void ApplicationWindowController::loadWindow()
{
    // Order matters below. setWindow must come before restoreFrame, which reads this->window().
    // The split view must exist before prepareSplitViews sets its divider. The pane controllers
    // must exist before displaySidebar and displayConversationView.
    auto* window = new Window();
    window->setObjectName(QStringLiteral("ApplicationWindow"));
    window->setWindowTitle(QStringLiteral("Tavlo"));
    window->setMinimumSize(kMinimumWindowSize);

    splitView_ = new SplitView(Qt::Horizontal, window);
    splitView_->setObjectName(QStringLiteral("splitView"));
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(splitView_);
    setWindow(window);
    restoreFrame();
    // The filter goes on after the saved frame is applied.
    window->installEventFilter(this);

    prepareSplitViews();
    prepareNotificationsForVoiceCallBubbleView();
    displaySidebar();
    displayConversationView();

    // The bubble is made after displayConversationView, so that method's hide and raise of the
    // bubble do nothing on this first call.
    voiceCallBubbleView_ = panes_.makeVoiceCallBubbleView ? panes_.makeVoiceCallBubbleView(window) : nullptr;
    if (voiceCallBubbleView_) {
        voiceCallBubbleView_->setObjectName(QStringLiteral("voiceCallBubbleView"));
        voiceCallBubbleView_->hide();
        placeVoiceCallBubbleView();
        // Only a move from a widget outside the bubble into the bubble, within the same window, is
        // recorded. Focus moving among the bubble's own controls therefore keeps the last widget
        // that was focused before it.
        focusWatch_ = QObject::connect(qApp, &QApplication::focusChanged, this, [this](QWidget* old, QWidget* now) {
            QWidget* bubble = voiceCallBubbleView_;
            if (bubble && now && bubble->isAncestorOf(now) && old && !bubble->isAncestorOf(old) && old != bubble &&
                old->window() == bubble->window())
                focusBeforeBubble_ = old;
        });
    }
    // The panes are put in and swapped at different times, so the window says the order:
    // the sidebar, the call bubble (a call wants an answer soon), then the right pane.
    FocusOrder::setAreas(window, [this] {
        // The list is built each time it is asked for, so widget(1) is whichever right pane the
        // split view holds at that moment. Parts that are missing appear as null entries.
        return QList<QWidget*>{sidebarViewController_ ? sidebarViewController_->view() : nullptr,
                               voiceCallBubbleView_.data(), splitView_ ? splitView_->widget(1) : nullptr};
    });
}

void ApplicationWindowController::prepareSplitViews()
{
    // Missing panes fall back to plain ViewControllers, so later code can dereference both
    // right-pane controllers without checking them.
    sidebarViewController_ = std::make_shared<SidebarSplitViewPaneViewController>(panes_);
    conversationViewController_ = panes_.makeConversationPane ? panes_.makeConversationPane() : nullptr;
    if (!conversationViewController_) conversationViewController_ = std::make_shared<ViewController>();
    preferencesViewController_ = panes_.makePreferencesPane ? panes_.makePreferencesPane() : nullptr;
    if (!preferencesViewController_) preferencesViewController_ = std::make_shared<ViewController>();
    sidebarViewController_->setDelegate(this);
    splitView_->setDividerThickness(kDividerThickness);
}

void ApplicationWindowController::prepareNotificationsForVoiceCallBubbleView()
{
    NotificationCenter& center = NotificationCenter::defaultCenter();
    // Each registration is kept in bubbleObservers_, which the destructor clears before anything
    // else.
    auto observe = [&](const char* name, QVariant object, NotificationCenter::Block block) {
        bubbleObservers_.emplace_back(
            center, center.addObserver(QString::fromLatin1(name), object, NotificationDelivery::PostingThread, std::move(block)));
    };
    // Session updates are taken only from the shared manager object. The show and hide requests
    // are taken from any sender.
    observe(kVoiceCallManagerSessionDidUpdate, QVariant::fromValue(VoiceCallManager::sharedManager()),
            [this](const Notification& notification) { prepareVoiceCallBubbleForUpdate(notification); });
    observe(kShowVoiceCallBubbleView, {}, [this](const Notification&) {
        if (!voiceCallBubbleView_) return;
        // Focus is taken only when the bubble goes from hidden to shown, so repeated show requests
        // while it is up do not move the keyboard again.
        const bool comesUp = voiceCallBubbleView_->isHidden();
        placeVoiceCallBubbleView();
        voiceCallBubbleView_->show();
        voiceCallBubbleView_->raise();
        if (comesUp) focusVoiceCallBubbleForCallComingIn();
    });
    observe(kHideVoiceCallBubbleView, {}, [this](const Notification&) {
        if (!voiceCallBubbleView_ || voiceCallBubbleView_->isHidden()) return;
        const QWidget* focus = QApplication::focusWidget();
        // Focus goes back only if it was inside the bubble, so hiding the bubble never pulls the
        // keyboard away from elsewhere.
        const bool hadFocus = focus && voiceCallBubbleView_->isAncestorOf(focus);
        voiceCallBubbleView_->hide();
        if (hadFocus) FocusReturn::restore(focusBeforeBubble_);
    });
}

void ApplicationWindowController::prepareVoiceCallBubbleForUpdate(const Notification& notification)
{
    const QVariant value = notification.userInfo.value(QString::fromLatin1(VoiceCallManagerNotificationSessionKey));
    // A notification without a session, or a window without a bubble, leaves everything as it is.
    if (!value.isValid() || !voiceCallBubbleView_) return;
    const VoiceCallSessionPtr session = value.value<VoiceCallSessionPtr>();
    if (!session) return;
    QWidget& bubble = *voiceCallBubbleView_;
    // Each status calls its own optional hook on the bubble. The ending statuses share one hook,
    // and other statuses are ignored.
    switch (session->status()) {
    case VoiceCallSession::VoiceCallStatusIncoming:
        if (panes_.prepareForReceivingCallFromContact) panes_.prepareForReceivingCallFromContact(bubble, session->contact());
        break;
    case VoiceCallSession::VoiceCallStatusCalling:
        if (panes_.prepareForSendingCallToContact) panes_.prepareForSendingCallToContact(bubble, session->contact());
        break;
    case VoiceCallSession::VoiceCallStatusInProgress:
        if (panes_.prepareForStartingCall) panes_.prepareForStartingCall(bubble, session);
        break;
    case VoiceCallSession::VoiceCallStatusEnded:
    case VoiceCallSession::VoiceCallStatusCompleted:
    case VoiceCallSession::VoiceCallStatusRejected:
    case VoiceCallSession::VoiceCallStatusFailed:
        // The bubble's buttons go: the keyboard on one of them over the call's own screen goes
        // onto that screen, which hands it back to the conversation, not to the sidebar.
        if (bubble.isAncestorOf(QApplication::focusWidget()) && panes_.conversationDisplayState &&
            panes_.conversationDisplayState(*conversationViewController_) == 1)
            PaneKeys::focusShownPane(conversationViewController_->view());
        // This runs after the focus move above, so the keyboard is already out of the bubble when
        // its controls change.
        if (panes_.prepareForEndingCall) panes_.prepareForEndingCall(bubble);
        break;
    default:
        break;
    }
}

void ApplicationWindowController::placeVoiceCallBubbleView()
{
    if (!voiceCallBubbleView_ || !isWindowLoaded()) return;
    const int width = window()->width();
    // The bubble is right-aligned with an 8 pt margin, just below the toolbar. For example, a 1000
    // pt window gives x = 1000 − 8 − 340 = 652.
    voiceCallBubbleView_->setGeometry(width - kVoiceCallBubbleMargin - kVoiceCallBubbleSize.width(),
                                      SidebarPaneToolbarViewController::kToolbarHeight, kVoiceCallBubbleSize.width(),
                                      kVoiceCallBubbleSize.height());
}

void ApplicationWindowController::focusVoiceCallBubbleForCallComingIn()
{
    const auto manager = VoiceCallManager::sharedManager();
    const VoiceCallSessionPtr session = manager ? manager->currentSession() : nullptr;
    if (!session || session->status() != VoiceCallSession::VoiceCallStatusIncoming) return;
    // A Return meant for the text being typed would answer the call.
    if (!voiceCallBubbleView_->isVisible() || PaneKeys::isTypingIn(window())) return;
    PaneKeys::focusShownPane(voiceCallBubbleView_);
}

bool ApplicationWindowController::showCurrentCall()
{
    const auto manager = VoiceCallManager::sharedManager();
    const VoiceCallSessionPtr session = manager ? manager->currentSession() : nullptr;
    // Returning false lets the Escape go on to the window's normal handling.
    if (!session || session->isFinished() || !session->contact()) return false;
    // When preferences are on the right, the sidebar's contacts button is clicked, as a user
    // would, to return to the conversation side.
    if (currentRightPaneViewController_ != ConversationRightPane)
        if (QAbstractButton* contacts = sidebarViewController_->toolbarViewController()->contactsButton()) contacts->click();
    // The call's screen shows over the conversation that is open, which keeps what is being
    // typed in its box; choosing a contact would clear it. Not as the call button asks: a call
    // that ends meanwhile must not be placed again.
    UserInfo userInfo;
    userInfo.insert(QString::fromLatin1(VoiceCallManagerContactKey), QVariant::fromValue(session->contact()));
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kDidRequestToShowVoiceCall), QVariant(), userInfo);
    // If no pane focus is taken, focus falls back to the first control in the conversation view.
    if (!PaneKeys::focusShownPane(conversationViewController_->view()))
        if (QWidget* control = FocusReturn::firstControlIn(conversationViewController_->view()))
            control->setFocus(Qt::OtherFocusReason);
    return true;
}

void ApplicationWindowController::displaySidebar()
{
    placeView(splitView_, sidebarViewController_->view(), 0);
    QWidget* sidebar = sidebarViewController_->view();
    // Minimum and maximum both come back as 400, which fixes the sidebar's width.
    sidebar->setMinimumWidth(static_cast<int>(constrainMinCoordinate(0, 0)));
    sidebar->setMaximumWidth(static_cast<int>(constrainMaxCoordinate(0, 0)));
    splitView_->setCollapsible(0, canCollapseSubview(sidebar));
    // The sidebar gets stretch 0 and the right pane 1, so window resizes go only to the right
    // pane.
    splitView_->setStretchFactor(0, shouldAdjustSizeOfSubview(sidebar) ? 1 : 0);
}

void ApplicationWindowController::displayConversationView()
{
    // The current pane is set before anything is posted, so listeners see it already updated.
    currentRightPaneViewController_ = ConversationRightPane;
    QWidget* pane = conversationViewController_->view();
    placeView(splitView_, pane, 1);
    splitView_->setCollapsible(1, canCollapseSubview(pane));
    splitView_->setStretchFactor(1, shouldAdjustSizeOfSubview(pane) ? 1 : 0);
    if (panes_.conversationDisplayState && panes_.conversationDisplayState(*conversationViewController_) == 1 &&
        voiceCallBubbleView_)
        voiceCallBubbleView_->hide();
    // Raising again after the right pane is placed keeps the bubble above the newly shown widget.
    if (voiceCallBubbleView_) voiceCallBubbleView_->raise();
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kDidShowConversationView));
}

void ApplicationWindowController::displayPreferencesView()
{
    currentRightPaneViewController_ = PreferencesRightPane;
    QWidget* pane = preferencesViewController_->view();
    placeView(splitView_, pane, 1);
    splitView_->setCollapsible(1, canCollapseSubview(pane));
    splitView_->setStretchFactor(1, shouldAdjustSizeOfSubview(pane) ? 1 : 0);
    if (voiceCallBubbleView_) voiceCallBubbleView_->raise();
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kDidHideConversationView));
}

// Each delegate call swaps the pane only when it changes, so repeating a sidebar tab neither
// re-places the pane nor re-posts its notification.
void ApplicationWindowController::didDisplayContactsInSidebar(SidebarSplitViewPaneViewController*)
{
    if (currentRightPaneViewController_ != ConversationRightPane) displayConversationView();
}

void ApplicationWindowController::didDisplayConversationsInSidebar(SidebarSplitViewPaneViewController*)
{
    if (currentRightPaneViewController_ != ConversationRightPane) displayConversationView();
}

void ApplicationWindowController::didDisplayPreferencesInSidebar(SidebarSplitViewPaneViewController*)
{
    if (currentRightPaneViewController_ != PreferencesRightPane) displayPreferencesView();
}

void ApplicationWindowController::windowDidResize()
{
    placeVoiceCallBubbleView();
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kDidResizeApplicationWindow));
}

bool ApplicationWindowController::eventFilter(QObject* watched, QEvent* event)
{
    // Resizes both place the bubble and save the frame. Moves and maximise or minimise changes
    // only save the frame.
    if (isWindowLoaded() && watched == window()) {
        switch (event->type()) {
        case QEvent::Resize:
            windowDidResize();
            saveFrame();
            break;
        case QEvent::Move:
        case QEvent::WindowStateChange:
            saveFrame();
            break;
        case QEvent::KeyPress: {
            // A key here is one nothing inside the window used.
            const auto* key = static_cast<QKeyEvent*>(event);
            // The keypad modifier is masked off, so Escape counts only with no other modifier. The
            // event is consumed only when a call was actually shown.
            if (key->key() == Qt::Key_Escape && (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier &&
                showCurrentCall())
                return true;
            break;
        }
        default:
            break;
        }
    }
    return WindowController::eventFilter(watched, event);
}

QRect ApplicationWindowController::restoredFrame(const std::optional<QRect>& saved, const QList<QRect>& availableScreens)
{
    // With no screens listed, the fallback screen is the standard window size at 0,0.
    const QRect first = availableScreens.isEmpty() ? QRect(QPoint(0, 0), kWindowSize) : availableScreens.front();
    auto centredOn = [](const QRect& screen, const QSize& size) {
        return QRect(screen.left() + (screen.width() - size.width()) / 2, screen.top() + (screen.height() - size.height()) / 2,
                     size.width(), size.height());
    };
    // For example, saved (1800,100,600,400) on one screen (0,0,1920,1040) has a 120 pt grip, which
    // is at least 48, so it counts as shown. Its size becomes 800×500 because of the minimum.
    // moveRight to 1919 then gives left 1120.
    if (!saved || saved->width() <= 0 || saved->height() <= 0) return centredOn(first, kWindowSize);

    // A screen shows the window when it holds a grip of its top edge, where the title bar is.
    const QRect topEdge(saved->left(), saved->top(), saved->width(), 1);
    const QRect* home = nullptr;
    int grip = 0;
    for (const QRect& screen : availableScreens) {
        const int width = screen.intersected(topEdge).width();
        if (width > grip) {
            grip = width;
            home = &screen;
        }
    }
    constexpr int kLeastGrip = 48;
    // The grip needed is the smaller of 48 and the width, so a window narrower than 48 pt counts
    // as shown once its whole top edge is on a screen.
    const bool shown = home && grip >= std::min(kLeastGrip, saved->width());
    const QRect screen = shown ? *home : first;
    const QSize size(std::max(kMinimumWindowSize.width(), std::min(saved->width(), screen.width())),
                     std::max(kMinimumWindowSize.height(), std::min(saved->height(), screen.height())));
    if (!shown) return centredOn(screen, size);
    QRect frame(saved->topLeft(), size);
    // Wholly on its screen where it fits; a screen smaller than the minimum keeps the top left.
    frame.moveRight(std::min(frame.right(), screen.right()));
    frame.moveBottom(std::min(frame.bottom(), screen.bottom()));
    // Moving left and top after right and bottom means the screen's left and top edges win for a
    // frame larger than its screen.
    frame.moveLeft(std::max(frame.left(), screen.left()));
    frame.moveTop(std::max(frame.top(), screen.top()));
    return frame;
}

std::optional<QRect> ApplicationWindowController::frameFromString(const QString& text)
{
    // The text needs exactly four integers; spaces around each are allowed, so "10, 20, 800, 600"
    // parses. A width or height that is not positive rejects it.
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() != 4) return std::nullopt;
    int values[4];
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        values[i] = parts[i].trimmed().toInt(&ok);
        if (!ok) return std::nullopt;
    }
    if (values[2] <= 0 || values[3] <= 0) return std::nullopt;
    return QRect(values[0], values[1], values[2], values[3]);
}

QString ApplicationWindowController::stringFromFrame(const QRect& frame)
{
    // Writes the format frameFromString reads, with no spaces.
    return QStringLiteral("%1,%2,%3,%4").arg(frame.x()).arg(frame.y()).arg(frame.width()).arg(frame.height());
}

void ApplicationWindowController::restoreFrame()
{
    std::optional<QRect> saved;
    bool maximized = false;
    if (frameDefaults_) {
        if (const auto text = frameDefaults_->stringForKey(QString::fromLatin1(ApplicationWindowFrameKey)))
            saved = frameFromString(*text);
        maximized = frameDefaults_->boolForKey(QString::fromLatin1(ApplicationWindowMaximizedKey));
    }
    // The primary screen goes first, so it is the fallback screen in restoredFrame.
    QList<QRect> screens;
    if (QScreen* primary = QGuiApplication::primaryScreen()) screens << primary->availableGeometry();
    for (QScreen* screen : QGuiApplication::screens())
        if (screen != QGuiApplication::primaryScreen()) screens << screen->availableGeometry();
    Window* window = this->window();
    window->setGeometry(restoredFrame(saved, screens));
    // Maximising after setting the geometry keeps the restored frame as the one the window returns
    // to on leaving the maximised state.
    if (maximized) window->setWindowState(window->windowState() | Qt::WindowMaximized);
}

void ApplicationWindowController::saveFrame()
{
    if (!frameDefaults_ || !isWindowLoaded()) return;
    Window* window = this->window();
    // A window not yet shown has not been placed by the user.
    if (!window->isVisible()) return;
    const Qt::WindowStates state = window->windowState();
    // The maximised flag is saved in every state; the frame is saved only in the normal state.
    frameDefaults_->setBool(state.testFlag(Qt::WindowMaximized), QString::fromLatin1(ApplicationWindowMaximizedKey));
    // A maximised, full-screen or minimised geometry is not saved, so it never overwrites the
    // frame the window returns to.
    if (state & (Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized)) return;
    frameDefaults_->setString(stringFromFrame(window->geometry()), QString::fromLatin1(ApplicationWindowFrameKey));
}

// Both constraints ignore the proposed position and divider, so the divider stays at 400.
double ApplicationWindowController::constrainMinCoordinate(double, int) const { return kSidebarWidth; }

double ApplicationWindowController::constrainMaxCoordinate(double, int) const { return kSidebarWidth; }

bool ApplicationWindowController::shouldAdjustSizeOfSubview(const QWidget* subview) const
{
    // Without a split view every subview counts as adjustable; otherwise every subview except
    // index 0 is.
    return !splitView_ || subview != splitView_->widget(0);
}

bool ApplicationWindowController::canCollapseSubview(const QWidget* subview) const
{
    // Only the sidebar can collapse, and only once its view is loaded.
    return splitView_ && sidebarViewController_ && sidebarViewController_->isViewLoaded() &&
           subview == sidebarViewController_->view();
}
