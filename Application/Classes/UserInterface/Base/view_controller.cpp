/*
 * Implements the lazy view of a view controller, the stacks' back-references, and a way to keep
 * objects alive past the current event. view() builds the view through loadView on first request
 * and falls back to a plain widget; setView deletes the previous view. releaseOnNextTurn parks a
 * shared pointer in an object owned by the application and deletes that object from the main
 * queue.
 */
#include "UserInterface/Base/view_controller.h"

#include "UserInterface/Base/modal_navigation_controller.h"
#include "UserInterface/Base/navigation_controller.h"
#include "UserInterface/Base/view.h"

#include "Foundation/dispatch_queue.h"

#include <QCoreApplication>
#include <QPointer>

PlainViewController::PlainViewController() = default;

PlainViewController::~PlainViewController()
{
    // The QPointer is null if the view was already deleted elsewhere, and deleting null does
    // nothing.
    delete view_.data();
}

QWidget* PlainViewController::view()
{
    // loadingView_ stops a loadView that calls view() from recursing. That inner call returns
    // whatever view is set so far, which may be null.
    if (view_.isNull() && !loadingView_) {
        loadingView_ = true;
        loadView();
        loadingView_ = false;
        // A loadView that sets no view still leaves an empty widget, so the outer call never
        // returns null.
        if (view_.isNull()) setView(new QWidget());
    }
    return view_.data();
}

void PlainViewController::setView(QWidget* view)
{
    // Setting the same view again must not delete it.
    if (view_.data() == view) return;
    delete view_.data();
    view_ = view;
}

void PlainViewController::loadView()
{
    setView(new View());
}

void PlainViewController::viewWillAppear(bool) {}
void PlainViewController::viewDidAppear(bool) {}
void PlainViewController::viewWillDisappear(bool) {}
void PlainViewController::viewDidDisappear(bool) {}

ViewController::ViewController() = default;
ViewController::~ViewController() = default;

void ViewController::setNavigationController(NavigationController* controller)
{
    navigationController_ = controller;
}

NavigationController* ViewController::navigationController() const
{
    return navigationController_.data();
}

ModalNavigationController* ViewController::modalNavigationController() const
{
    return modalNavigationController_.data();
}

void ViewController::setModalNavigationController(ModalNavigationController* controller)
{
    modalNavigationController_ = controller;
}

void ViewController::setModalNavigationButton(std::shared_ptr<ModalNavigationButton> button)
{
    modalNavigationButton_ = std::move(button);
}

namespace {

// Owned by the application object: one still waiting when the program ends goes with it, not
// while Qt clears its event queue at the very end, where freeing widgets deadlocks on the
// queue's own lock.
class NextTurnKeeper final : public QObject {
public:
    explicit NextTurnKeeper(std::shared_ptr<void> kept) : QObject(QCoreApplication::instance()), kept_(std::move(kept)) {}

private:
    std::shared_ptr<void> kept_;
};

}  // namespace

void releaseOnNextTurn(std::shared_ptr<void> kept)
{
    // Nothing is kept without an application object; the pointer passed in is then released when
    // this call returns.
    if (!kept || !QCoreApplication::instance()) return;
    // A QPointer, so the queued deletion does nothing if the application object has already
    // deleted the keeper along with its children.
    QPointer<NextTurnKeeper> keeper = new NextTurnKeeper(std::move(kept));
    // Deleting the keeper drops its reference; the kept object is freed then only if no other
    // shared_ptr still holds it.
    mainQueue().async([keeper] { delete keeper.data(); });
}
