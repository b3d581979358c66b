/*
 * Builds the left pane as a vertical SplitView. Row 0 holds the toolbar; row 1 holds either the
 * contact list's modal navigation view or the preferences list view. The toolbar's delegate
 * callback and the preferences-call notification both lead to the two toggle methods. Each toggle
 * places its view in row 1, reapplies the split view rules and then tells this controller's
 * delegate. The lists come from the MainWindowPanes factories. A missing factory, or one that
 * returns null, is replaced by a plain ViewController, so both list pointers are set from
 * construction on.
 */
#include "UserInterface/MainWindow/sidebar_split_view_pane_view_controller.h"

#include "Foundation/notification_names.h"
#include "Core/voice_call_manager.h"
#include "UserInterface/Base/focus_order.h"
#include "UserInterface/Base/view.h"

#include <QSplitterHandle>
#include <QVBoxLayout>

namespace {

// Only the starting size; the layout and the split view size the rows after that.
constexpr int kSidebarWidth = 400;
constexpr int kSidebarHeight = 700;

// Puts the view at the index of the split view, appending while the split view has fewer.
void placeView(SplitView* splitView, QWidget* view, int index)
{
    if (!splitView || !view) return;
    // A split view with fewer than index + 1 rows gets the view inserted; otherwise the view
    // replaces the row's current one. On the first contacts toggle the count is 1, so the list is
    // inserted at 1; later toggles replace it.
    if (splitView->count() > index)
        splitView->setView(view, index);
    else
        splitView->insertWidget(index, view);
    view->show();
}

}  // namespace

// The factories run here, in member order, before any view exists.
SidebarSplitViewPaneViewController::SidebarSplitViewPaneViewController(const MainWindowPanes& panes)
    : panes_(panes),
      toolbarViewController_(std::make_shared<SidebarPaneToolbarViewController>()),
      contactListViewController_(panes.makeContactList ? panes.makeContactList() : nullptr),
      preferencesListViewController_(panes.makePreferencesList ? panes.makePreferencesList() : nullptr)
{
    if (!contactListViewController_) contactListViewController_ = std::make_shared<ViewController>();
    if (!preferencesListViewController_) preferencesListViewController_ = std::make_shared<ViewController>();
    // Cleared again in the destructor, because the toolbar is held by shared_ptr and could outlive
    // this controller.
    toolbarViewController_->setDelegate(this);
}

SidebarSplitViewPaneViewController::~SidebarSplitViewPaneViewController()
{
    toolbarViewController_->setDelegate(nullptr);
}

void SidebarSplitViewPaneViewController::loadView()
{
    auto* view = new View();
    view->setObjectName(QStringLiteral("SidebarSplitViewPaneViewController"));
    view->resize(kSidebarWidth, kSidebarHeight);

    splitView_ = new SplitView(Qt::Vertical, view);
    splitView_->setObjectName(QStringLiteral("splitView"));
    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(splitView_);
    setView(view);

    // The navigation controller takes the view's geometry as it is now (400x700 from resize) and
    // the contact list as its root.
    contactsListModalNavigationController_ =
        std::make_shared<ModalNavigationController>(view->geometry(), contactListViewController_);
    // The list first: its "+" closes the pane it opened above it.
    FocusOrder::setAreas(contactsListModalNavigationController_->view(),
                         [this] { return QList<QWidget*>{contactListViewController_->view()}; });
    // A zero thickness leaves no visible gap between the toolbar and the list.
    splitView_->setDividerThickness(0);
    // The toolbar always goes to row 0, before any list.
    placeView(splitView_, toolbarViewController_->view(), 0);
    // setView has already run, so the toggle's isViewLoaded check finds the view and does not
    // start loading it again.
    toggleContactListViewController();
    applySplitViewRules();
    // The toolbar, then whichever list shows below it.
    FocusOrder::setAreas(view, [this] {
        // QSplitter::widget returns null for a missing row, so before row 1 exists the list holds
        // a null entry.
        return splitView_ ? QList<QWidget*>{splitView_->widget(0), splitView_->widget(1)} : QList<QWidget*>{};
    });

    NotificationCenter& center = NotificationCenter::defaultCenter();
    returnToCallObserver_ = ScopedNotificationObserver(
        center, center.addObserver(QString::fromLatin1(kDidPressPreferencesVoiceCallButton), {},
                                   NotificationDelivery::PostingThread,
                                   [this](const Notification&) { toggleContactListViewController(); }));
}

void SidebarSplitViewPaneViewController::applySplitViewRules()
{
    if (!splitView_) return;
    // Every row is marked not collapsible. The toolbar gets stretch 0 and any other row gets
    // stretch 1, so extra height goes only to the list.
    for (int index = 0; index < splitView_->count(); ++index) {
        QWidget* subview = splitView_->widget(index);
        splitView_->setCollapsible(index, canCollapseSubview(subview));
        splitView_->setStretchFactor(index, shouldAdjustSizeOfSubview(subview) ? 1 : 0);
    }
    // This keeps row 0 at 47 whatever the split view is asked to do.
    if (QWidget* toolbar = splitView_->widget(0)) toolbar->setFixedHeight(kToolbarHeight);
    // An empty effective rectangle: the divider takes no drag.
    if (QSplitterHandle* handle = splitView_->handle(1)) {
        handle->setEnabled(!effectiveRectForDrawnRect(handle->rect(), 0).isEmpty());
        handle->setCursor(Qt::ArrowCursor);
    }
}

void SidebarSplitViewPaneViewController::toggleContactListViewController()
{
    // Called before loading, view() runs loadView, which already places the contact list once; the
    // lines below then place the same view again.
    if (!isViewLoaded()) view();
    // Stays null only when the view failed to load, since loadView creates it.
    if (!contactsListModalNavigationController_) return;
    placeView(splitView_, contactsListModalNavigationController_->view(), 1);
    applySplitViewRules();
    if (delegate_) delegate_->didDisplayContactsInSidebar(this);
}

void SidebarSplitViewPaneViewController::togglePreferencesListViewController()
{
    if (!isViewLoaded()) view();
    // The preferences list has no navigation stack; its own view goes straight into row 1.
    placeView(splitView_, preferencesListViewController_->view(), 1);
    applySplitViewRules();
    if (delegate_) delegate_->didDisplayPreferencesInSidebar(this);
    // During a call session, showing the preferences asks for the call bubble to be shown as well.
    if (VoiceCallManager::sharedManager()->isCurrentlyInSession())
        NotificationCenter::defaultCenter().post(QString::fromLatin1(kShowVoiceCallBubbleView));
}

void SidebarSplitViewPaneViewController::leftPaneToolbarViewController(SidebarPaneToolbarViewController*,
                                                                       int didPressButtonOfType)
{
    // Any other tag, including -1 from an untagged button, changes nothing.
    switch (didPressButtonOfType) {
    case SidebarPaneToolbarViewController::PreferencesButtonType:
        togglePreferencesListViewController();
        break;
    case SidebarPaneToolbarViewController::ContactsButtonType:
        toggleContactListViewController();
        break;
    default:
        break;
    }
}

// Both bounds ignore their arguments and return 47, so the divider's allowed range is the single
// position under the toolbar.
double SidebarSplitViewPaneViewController::constrainMinCoordinate(double, int) const { return kToolbarHeight; }

double SidebarSplitViewPaneViewController::constrainMaxCoordinate(double, int) const { return kToolbarHeight; }

bool SidebarSplitViewPaneViewController::shouldAdjustSizeOfSubview(const QWidget* subview) const
{
    // Before the toolbar's view exists, every subview counts as resizable. Checking isViewLoaded
    // first avoids creating the toolbar view just to compare.
    return !toolbarViewController_->isViewLoaded() || subview != toolbarViewController_->view();
}

bool SidebarSplitViewPaneViewController::canCollapseSubview(const QWidget*) const { return false; }

// The empty rect is what applySplitViewRules uses to disable the divider.
QRect SidebarSplitViewPaneViewController::effectiveRectForDrawnRect(const QRect&, int) const { return {}; }
