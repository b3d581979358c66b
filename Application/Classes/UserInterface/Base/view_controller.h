#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <vector>

class ModalNavigationButton;
class ModalNavigationController;
class NavigationController;

// What every controller of a view has: the view, built in code on first use by loadView(),
// and the appearance calls the stacks send around a transition (each does nothing unless
// overridden). Controllers are held by std::shared_ptr; the stacks hold their panes.
class PlainViewController : public QObject {
public:
    PlainViewController();
    // Deletes the view unless something else already did.
    ~PlainViewController() override;
    PlainViewController(const PlainViewController&) = delete;
    PlainViewController& operator=(const PlainViewController&) = delete;

    // The view, built on first use.
    QWidget* view();
    bool isViewLoaded() const { return !view_.isNull(); }
    // Puts a view in place of the current one (which is deleted).
    void setView(QWidget* view);

    virtual void viewWillAppear(bool animated);
    virtual void viewDidAppear(bool animated);
    virtual void viewWillDisappear(bool animated);
    virtual void viewDidDisappear(bool animated);

protected:
    // Builds the view and calls setView(); the default is an empty white widget. A subclass
    // builds its own widgets here (one builder per class), naming each after its outlet.
    virtual void loadView();

private:
    QPointer<QWidget> view_;
    bool loadingView_ = false;
};

// The base of every pane: the back-references the stacks set while the pane is on them.
class ViewController : public PlainViewController {
public:
    ViewController();
    ~ViewController() override;

    NavigationController* navigationController() const;
    void setNavigationController(NavigationController* controller);
    ModalNavigationController* modalNavigationController() const;
    void setModalNavigationController(ModalNavigationController* controller);
    // Declared for panes of a modal stack; none sets it.
    std::shared_ptr<ModalNavigationButton> modalNavigationButton() const { return modalNavigationButton_; }
    void setModalNavigationButton(std::shared_ptr<ModalNavigationButton> button);

private:
    QPointer<NavigationController> navigationController_;
    QPointer<ModalNavigationController> modalNavigationController_;
    std::shared_ptr<ModalNavigationButton> modalNavigationButton_;
};

// Keeps what it is given alive until the main loop's next turn: a pane dropped from inside one
// of its own handlers must outlive that handler.
void releaseOnNextTurn(std::shared_ptr<void> kept);

// The same for the panes a stack hands back from one pop.
template <typename T>
void releaseOnNextTurn(std::vector<std::shared_ptr<T>> kept)
{
    if (!kept.empty()) releaseOnNextTurn(std::make_shared<std::vector<std::shared_ptr<T>>>(std::move(kept)));
}
