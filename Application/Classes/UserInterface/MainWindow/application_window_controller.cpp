#include "UserInterface/MainWindow/application_window_controller.h"

#include "Foundation/notification_names.h"
#include "Core/voice_call_manager.h"
#include "Models/voice_call_session.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

namespace {

// Puts the view at the index of the split view, appending while the split view has fewer.
void placeView(SplitView* splitView, QWidget* view, int index)
{
    if (!splitView || !view) return;
    if (splitView->count() > index)
        splitView->setView(view, index);
    else
        splitView->insertWidget(index, view);
    view->show();
}

}  // namespace

ApplicationWindowController::ApplicationWindowController(MainWindowPanes panes) : panes_(std::move(panes)) {}

ApplicationWindowController::~ApplicationWindowController()
{
    bubbleObservers_.clear();
    if (sidebarViewController_) sidebarViewController_->setDelegate(nullptr);
    if (Window* window = isWindowLoaded() ? this->window() : nullptr) window->removeEventFilter(this);
}

void ApplicationWindowController::loadWindow()
{
    auto* window = new Window();
    window->setObjectName(QStringLiteral("ApplicationWindow"));
    window->setWindowTitle(QStringLiteral("Tavlo"));
    window->setMinimumSize(kMinimumWindowSize);
    window->resize(kWindowSize);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        window->move(available.center() - QPoint(kWindowSize.width() / 2, kWindowSize.height() / 2));
    }

    splitView_ = new SplitView(Qt::Horizontal, window);
    splitView_->setObjectName(QStringLiteral("splitView"));
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(splitView_);
    setWindow(window);
    window->installEventFilter(this);

    prepareSplitViews();
    prepareNotificationsForVoiceCallBubbleView();
    displaySidebar();
    displayConversationView();

    voiceCallBubbleView_ = panes_.makeVoiceCallBubbleView ? panes_.makeVoiceCallBubbleView(window) : nullptr;
    if (voiceCallBubbleView_) {
        voiceCallBubbleView_->setObjectName(QStringLiteral("voiceCallBubbleView"));
        voiceCallBubbleView_->hide();
        placeVoiceCallBubbleView();
    }
}

void ApplicationWindowController::prepareSplitViews()
{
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
    auto observe = [&](const char* name, QVariant object, NotificationCenter::Block block) {
        bubbleObservers_.emplace_back(
            center, center.addObserver(QString::fromLatin1(name), object, NotificationDelivery::PostingThread, std::move(block)));
    };
    observe(kVoiceCallManagerSessionDidUpdate, QVariant::fromValue(VoiceCallManager::sharedManager()),
            [this](const Notification& notification) { prepareVoiceCallBubbleForUpdate(notification); });
    observe(kShowVoiceCallBubbleView, {}, [this](const Notification&) {
        if (!voiceCallBubbleView_) return;
        placeVoiceCallBubbleView();
        voiceCallBubbleView_->show();
        voiceCallBubbleView_->raise();
    });
    observe(kHideVoiceCallBubbleView, {}, [this](const Notification&) {
        if (voiceCallBubbleView_) voiceCallBubbleView_->hide();
    });
}

void ApplicationWindowController::prepareVoiceCallBubbleForUpdate(const Notification& notification)
{
    const QVariant value = notification.userInfo.value(QString::fromLatin1(VoiceCallManagerNotificationSessionKey));
    if (!value.isValid() || !voiceCallBubbleView_) return;
    const VoiceCallSessionPtr session = value.value<VoiceCallSessionPtr>();
    if (!session) return;
    QWidget& bubble = *voiceCallBubbleView_;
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
    voiceCallBubbleView_->setGeometry(width - kVoiceCallBubbleMargin - kVoiceCallBubbleSize.width(),
                                      SidebarPaneToolbarViewController::kToolbarHeight, kVoiceCallBubbleSize.width(),
                                      kVoiceCallBubbleSize.height());
}

void ApplicationWindowController::displaySidebar()
{
    placeView(splitView_, sidebarViewController_->view(), 0);
    QWidget* sidebar = sidebarViewController_->view();
    sidebar->setMinimumWidth(static_cast<int>(constrainMinCoordinate(0, 0)));
    sidebar->setMaximumWidth(static_cast<int>(constrainMaxCoordinate(0, 0)));
    splitView_->setCollapsible(0, canCollapseSubview(sidebar));
    splitView_->setStretchFactor(0, shouldAdjustSizeOfSubview(sidebar) ? 1 : 0);
}

void ApplicationWindowController::displayConversationView()
{
    currentRightPaneViewController_ = ConversationRightPane;
    QWidget* pane = conversationViewController_->view();
    placeView(splitView_, pane, 1);
    splitView_->setCollapsible(1, canCollapseSubview(pane));
    splitView_->setStretchFactor(1, shouldAdjustSizeOfSubview(pane) ? 1 : 0);
    if (panes_.conversationDisplayState && panes_.conversationDisplayState(*conversationViewController_) == 1 &&
        voiceCallBubbleView_)
        voiceCallBubbleView_->hide();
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
    if (event->type() == QEvent::Resize && isWindowLoaded() && watched == window()) windowDidResize();
    return WindowController::eventFilter(watched, event);
}

double ApplicationWindowController::constrainMinCoordinate(double, int) const { return kSidebarWidth; }

double ApplicationWindowController::constrainMaxCoordinate(double, int) const { return kSidebarWidth; }

bool ApplicationWindowController::shouldAdjustSizeOfSubview(const QWidget* subview) const
{
    return !splitView_ || subview != splitView_->widget(0);
}

bool ApplicationWindowController::canCollapseSubview(const QWidget* subview) const
{
    return splitView_ && sidebarViewController_ && sidebarViewController_->isViewLoaded() &&
           subview == sidebarViewController_->view();
}
