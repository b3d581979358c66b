/*
 * Builds the preferences side of the window with two controllers. The toolbar controller shows a
 * green bar with a title and a return-to-call button. It takes the title from the first list entry
 * and then from each selection, and shows or hides the button from the call manager's state and
 * notifications. The pane controller stacks that toolbar above the chosen pane in a vertical split
 * view: index 0 holds the toolbar and index 1 the pane's own navigation stack. Each selection
 * makes a new pane through the registry, wraps it in a new stack and swaps it into index 1.
 */
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_split_view_pane_view_controller.h"

#include "Foundation/notification_names.h"
#include "Core/voice_call_manager.h"
#include "Models/voice_call_session.h"
#include "UserInterface/Base/fonts.h"
#include "UserInterface/Base/navigation_controller.h"
#include "UserInterface/Base/plain_text.h"
#include "UserInterface/Base/split_view.h"
#include "UserInterface/Base/view.h"
#include "UserInterface/Controls/Buttons/button_cell.h"
#include "UserInterface/Controls/color_extensions.h"
#include "UserInterface/Controls/image_resources.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_manager.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_pane_registry.h"
#include "Foundation/language_manager.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace {

// Toolbar layout: the title on the left, the return-to-call button at the right end.
constexpr int kToolbarWidth = 600;
constexpr int kTitleLeft = 20;
constexpr int kTitlePixelSize = 17;
constexpr int kCallButtonSize = 28;
constexpr int kCallButtonRight = 16;
const char kVoiceCallButtonImage[] = "preferences-voice-call";

// A missing key gives an invalid QVariant whose text is empty, so an entry without a title or
// controller gives an empty string rather than failing.
QString stringOf(const QVariantMap& entry, const char* key)
{
    return entry.value(QString::fromLatin1(key)).toString();
}

// The chosen list entry travels in the notification's user info as a map. A missing or non-map
// value gives an empty map.
QVariantMap selectedEntry(const Notification& notification)
{
    return notification.userInfo
        .value(QString::fromLatin1(PreferencesListNotificationSelectedPreferenceControllerKey))
        .toMap();
}

// The coloured bar itself: the toolbar green a shade darker, without the toolbar line.
class PreferencesToolbarView : public View {
public:
    PreferencesToolbarView()
    {
        setBackgroundColor(ColorExtensions::darkenColorByValue(ColorExtensions::colorWithHex(QStringLiteral("#77BE36")), 0.05f));
    }
};

}  // namespace

void PreferencesVoiceCallButtonCell::drawWithFrame(QPainter& painter, const QRectF& frame) const
{
    const QPixmap image = ImageResources::imageNamed(imagePath_);
    if (image.isNull()) return;
    // Saved and restored so the flip, opacity and composition mode do not carry over to the focus
    // ring that paintEvent draws afterwards with the same painter.
    painter.save();
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.setOpacity(1.0);
    // The image is flipped vertically into the frame.
    painter.translate(frame.left(), frame.bottom());
    // For a 28-pixel frame at the origin, the origin moves to y 28 and y runs upward. The image's
    // top row lands at the frame's bottom, and its bottom row at the top.
    painter.scale(1.0, -1.0);
    painter.drawPixmap(QRectF(0, 0, frame.width(), frame.height()), image, QRectF(image.rect()));
    painter.restore();
}

PreferencesVoiceCallButton::PreferencesVoiceCallButton(QWidget* parent) : QAbstractButton(parent)
{
    setCursor(Qt::PointingHandCursor);
    // The way back to a call from the keyboard too.
    setFocusPolicy(Qt::TabFocus);
    setToolTip(LanguageManager::stringForKey(QStringLiteral("VOICE_RETURN_TO_CALL_TIP")));
}

void PreferencesVoiceCallButton::awakeFromNib(const QString& imageName)
{
    // Any icon is cleared so only the cell's image is drawn. update then asks for a repaint with
    // the new image.
    setIcon(QIcon());
    cell_.setupButtonCellWithImagePath(imageName);
    update();
}

void PreferencesVoiceCallButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    cell_.drawWithFrame(painter, QRectF(rect()));
    // The ring is drawn only while the button has keyboard focus, with a radius of half the
    // height: 14 for the 28-pixel button.
    if (hasFocus()) drawFocusRing(painter, QRectF(rect()), height() / 2.0);
}

PreferencesSplitViewToolbarViewController::PreferencesSplitViewToolbarViewController() = default;
PreferencesSplitViewToolbarViewController::~PreferencesSplitViewToolbarViewController() = default;

void PreferencesSplitViewToolbarViewController::loadView()
{
    auto* view = new PreferencesToolbarView();
    view->setObjectName(QStringLiteral("PreferencesSplitViewToolbarViewController"));
    // The height is fixed at 47 so the split view cannot stretch the bar.
    view->resize(kToolbarWidth, toolbarHeight);
    view->setFixedHeight(toolbarHeight);

    titleLabel_ = plainLabel(QStringLiteral("titleLabel"), {}, view);
    titleLabel_->setFont(applicationFont(QStringLiteral("OpenSans-Semibold"), kTitlePixelSize));
    titleLabel_->setStyleSheet(QStringLiteral("color: white; background: transparent;"));

    voiceCallButton_ = new PreferencesVoiceCallButton(view);
    voiceCallButton_->setObjectName(QStringLiteral("voiceCallButton"));
    voiceCallButton_->setFixedSize(kCallButtonSize, kCallButtonSize);
    voiceCallButton_->awakeFromNib(QString::fromLatin1(kVoiceCallButtonImage));
    QObject::connect(voiceCallButton_, &QAbstractButton::clicked, this, [this] { didPressVoiceChatButton(); });

    auto* layout = new QHBoxLayout(view);
    layout->setContentsMargins(kTitleLeft, 0, kCallButtonRight, 0);
    // The title takes all spare width (stretch 1), which pushes the button to the right end.
    layout->addWidget(titleLabel_, 1, Qt::AlignVCenter);
    layout->addWidget(voiceCallButton_, 0, Qt::AlignVCenter);
    setView(view);

    // Observers come first, then the current state. The title is that of the first list entry, the
    // same entry the pane controller opens at load. The button shows only while a call manager
    // exists and is in a session.
    prepareNotificationObservers();
    const QList<QVariantMap> list = PreferencesManager::sharedManager()->preferencesList();
    if (!list.isEmpty()) titleLabel_->setText(stringOf(list.first(), PreferencesToolbarTitleKey));
    auto calls = VoiceCallManager::sharedManager();
    voiceCallButton_->setVisible(calls && calls->isCurrentlyInSession());
}

void PreferencesSplitViewToolbarViewController::prepareNotificationObservers()
{
    NotificationCenter& center = NotificationCenter::defaultCenter();
    auto observe = [&](const char* name, const QVariant& object, NotificationCenter::Block block) {
        observers_.emplace_back(center, center.addObserver(QString::fromLatin1(name), object,
                                                           NotificationDelivery::MainThread, std::move(block)));
    };
    // The guarded label pointer is null once the label is gone, so a late selection does nothing.
    // An entry without a title empties the label.
    observe(kDidSelectPreferenceFromList, {}, [this](const Notification& notification) {
        if (titleLabel_) titleLabel_->setText(stringOf(selectedEntry(notification), PreferencesToolbarTitleKey));
    });
    // When a shared call manager exists, it is passed as the object for session updates. Otherwise
    // an empty object is passed, as for the other three observers.
    QVariant callManager;
    if (auto calls = VoiceCallManager::sharedManager()) callManager = QVariant::fromValue(calls);
    // A notification without a session leaves the button as it is. Otherwise the button shows
    // until the session is finished.
    observe(kVoiceCallManagerSessionDidUpdate, callManager, [this](const Notification& notification) {
        const QVariant value = notification.userInfo.value(QString::fromLatin1(VoiceCallManagerNotificationSessionKey));
        const auto session = value.value<VoiceCallSessionPtr>();
        if (!session || !voiceCallButton_) return;
        voiceCallButton_->setVisible(!session->isFinished());
    });
    observe(kShowVoiceCallBubbleView, {}, [this](const Notification&) {
        if (voiceCallButton_) voiceCallButton_->setVisible(true);
    });
    observe(kHideVoiceCallBubbleView, {}, [this](const Notification&) {
        if (voiceCallButton_) voiceCallButton_->setVisible(false);
    });
}

void PreferencesSplitViewToolbarViewController::didPressVoiceChatButton()
{
    auto calls = VoiceCallManager::sharedManager();
    if (!calls || !calls->currentSession()) return;
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kDidPressPreferencesVoiceCallButton));
}

PreferencesSplitViewPaneViewController::PreferencesSplitViewPaneViewController()
    : toolbarViewController_(std::make_shared<PreferencesSplitViewToolbarViewController>())
{
}

PreferencesSplitViewPaneViewController::~PreferencesSplitViewPaneViewController()
{
    // Done first in the body, before any member is destroyed, because the observer's block
    // captures this.
    selectionObserver_.reset();
}

void PreferencesSplitViewPaneViewController::loadView()
{
    auto* view = new View();
    view->setObjectName(QStringLiteral("PreferencesSplitViewPaneViewController"));
    view->resize(kToolbarWidth, 600);

    splitView_ = new SplitView(Qt::Vertical, view);
    splitView_->setObjectName(QStringLiteral("splitView"));
    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(splitView_);
    setView(view);

    splitView_->addWidget(toolbarViewController_->view());
    const QList<QVariantMap> list = PreferencesManager::sharedManager()->preferencesList();
    // The first list entry opens first. An empty list gives an empty name, and makePane still
    // returns a pane for it.
    showPaneNamed(list.isEmpty() ? QString() : stringOf(list.first(), PreferencesControllerKey));
    // There is no visible divider. Stretch 0 for the toolbar and 1 for the pane send all extra
    // height to the pane.
    splitView_->setDividerThickness(0);
    splitView_->setStretchFactor(0, 0);
    splitView_->setStretchFactor(1, 1);
    prepareNotificationObservers();
}

void PreferencesSplitViewPaneViewController::prepareNotificationObservers()
{
    NotificationCenter& center = NotificationCenter::defaultCenter();
    selectionObserver_ = ScopedNotificationObserver(
        center, center.addObserver(QString::fromLatin1(kDidSelectPreferenceFromList), {}, NotificationDelivery::MainThread,
                                   [this](const Notification& notification) {
                                       updatePaneWithPreferencesViewController(notification);
                                   }));
}

void PreferencesSplitViewPaneViewController::updatePaneWithPreferencesViewController(const Notification& notification)
{
    if (!splitView_) return;
    showPaneNamed(stringOf(selectedEntry(notification), PreferencesControllerKey));
}

ViewController* PreferencesSplitViewPaneViewController::displayedPane() const
{
    if (!displayedPreferenceViewController_) return nullptr;
    const auto stack = displayedPreferenceViewController_->viewControllers();
    // The root is the first controller in the stack. The result is null when no stack exists yet,
    // the stack is empty, or the root is not a ViewController.
    return stack.empty() ? nullptr : dynamic_cast<ViewController*>(stack.front().get());
}

void PreferencesSplitViewPaneViewController::showPaneNamed(const QString& controllerName)
{
    // A new pane is made on each call, even when the same name is chosen again, so nothing in the
    // old pane carries over.
    std::shared_ptr<ViewController> pane = PreferencesPaneRegistry::sharedRegistry().makePane(controllerName);
    auto stack = std::make_shared<NavigationController>(view()->rect(), pane);
    std::shared_ptr<NavigationController> previous = std::move(displayedPreferenceViewController_);
    displayedPreferenceViewController_ = stack;
    // The first call, from loadView, adds the pane at index 1; later calls replace the widget at
    // index 1.
    if (splitView_->count() < 2)
        splitView_->addWidget(stack->view());
    else
        splitView_->setView(stack->view(), 1);
    if (previous) {
        // The old stack may be the one whose button press led here: let the press finish
        // before its widgets go away.
        previous->view()->hide();
        releaseOnNextTurn(std::move(previous));
    }
}
