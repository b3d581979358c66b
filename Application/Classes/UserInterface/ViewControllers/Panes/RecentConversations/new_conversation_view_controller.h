#pragma once

#include "UserInterface/Controls/Buttons/button.h"
#include "UserInterface/Base/loading_indicator.h"
#include "UserInterface/Base/view.h"
#include "UserInterface/Base/view_controller.h"
#include "UserInterface/ViewControllers/Pickers/contact_list_selection_view.h"

#include <QPointer>

// The pane for picking one of the user's Google contacts to start a conversation with: the
// contact picker over the whole feed, a start button that is enabled while a contact is
// ticked, and a cancel button that closes the pane. Main thread.
class NewConversationViewController : public ViewController,
                                      public ContactListSelectionViewDelegate,
                                      public ContactListSelectionViewDataSource,
                                      public LoadingIndicatorDelegate {
public:
    NewConversationViewController();
    // Over the given feed instead of the contacts manager's.
    explicit NewConversationViewController(GoogleContactsFeedPtr feed);
    ~NewConversationViewController() override;

    // Outlets (valid once the view is loaded).
    View* contactListSelectionViewContainer() const { return contactListSelectionViewContainer_; }
    Button* startConversationButton() const { return startConversationButton_; }
    Button* cancelButton() const { return cancelButton_; }
    ContactListSelectionView* contactListSelectionView() const { return contactListSelectionView_; }

    // The cancel button: the modal stack that holds this pane's stack goes back to its root.
    void didPressCloseButton();

    void contactListSelectionView(ContactListSelectionView* view, const QString& didUpdateWithSearchTerm,
                                  const GoogleContactList& andMatchingContacts,
                                  const std::vector<GoogleContactObjectValuePtr>& andSelectedContacts) override;
    using ContactListSelectionViewDelegate::contactListSelectionView;
    bool contactListSelectionViewShouldAllowMultipleSelection(ContactListSelectionView* view) override;
    bool contactListSelectionViewShouldDefaultToEmpty(ContactListSelectionView* view) override;

protected:
    void loadView() override;

private:
    void prepareButtons();
    void layoutView();
    bool eventFilter(QObject* watched, QEvent* event) override;

    std::optional<GoogleContactsFeedPtr> feed_;
    QPointer<View> rootView_;
    QPointer<View> contactListSelectionViewContainer_;
    QPointer<Button> startConversationButton_;
    QPointer<Button> cancelButton_;
    QPointer<ContactListSelectionView> contactListSelectionView_;
};
