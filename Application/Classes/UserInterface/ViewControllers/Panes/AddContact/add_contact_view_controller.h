#pragma once

#include "Foundation/error.h"
#include "UserInterface/Controls/Buttons/button.h"
#include "Models/country_model.h"
#include "UserInterface/Base/loading_indicator.h"
#include "UserInterface/Base/navigation_controller.h"
#include "UserInterface/Base/view.h"
#include "UserInterface/Base/view_controller.h"
#include "UserInterface/ViewControllers/Pickers/contact_list_selection_view.h"

#include <QLabel>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

// Adds one contact from the main window: by a Google contact picked from the list, an e-mail
// address, a phone number, a public key, or a key followed by "," and a nickname. Addresses,
// numbers and picked contacts are looked up at the registration server first; a person who
// has no key goes on to be summoned, a picked contact to the identity selection.
class AddContactViewController : public ViewController,
                                 public ContactListSelectionViewDelegate,
                                 public ContactListSelectionViewDataSource,
                                 public LoadingIndicatorDelegate {
public:
    // What a typed term is, in the order a submit tries them.
    enum class TermKind { None, EmailAddress, PhoneNumber, PublicKeyWithNickname, PublicKey };

    // Reads the picker's Google contacts from the add-contact services.
    AddContactViewController();
    ~AddContactViewController() override;

    View* contactListSelectionViewContainer() const { return contactListSelectionViewContainer_; }
    Button* addContactButton() const { return addContactButton_; }
    Button* cancelButton() const { return cancelButton_; }
    QLabel* descriptionLabel() const { return descriptionLabel_; }
    ContactListSelectionView* contactListSelectionView() const { return contactListSelectionView_; }
    // The indicator of the latest submit; null before the first.
    LoadingIndicator* loadingIndicator() const { return loadingIndicator_.get(); }

    // A phone number counts only when it has an E.164 form for the country: anything else
    // could be neither looked up nor summoned.
    static TermKind kindOfTerm(const QString& term, const CountryModelPtr& country);
    // The alert key for a failed invitation or addition, by the core's result code.
    static QString addContactErrorKey(const Error& error);

    void prepareButtons();
    void didPressContinueButton();
    void didPressCloseButton();
    void submitForm();
    void handleGoogleContactObjectValue(const GoogleContactObjectValuePtr& objectValue,
                                        const std::shared_ptr<LoadingIndicator>& loadingIndicator);
    void handleIdentityString(const QString& identity, const std::shared_ptr<LoadingIndicator>& loadingIndicator);
    // The key (lower-cased, as incoming messages carry it), optionally followed by "," and a
    // nickname.
    void handlePublicKey(const QString& text, const std::optional<QString>& identity,
                         const std::shared_ptr<LoadingIndicator>& loadingIndicator);
    void showAddContactError(const Error& error);
    void frameAndPushViewController(const ViewControllerPtr& viewController);

    // The picker's delegate and data source.
    void contactListSelectionView(ContactListSelectionView* view, const QString& didUpdateWithSearchTerm,
                                  const GoogleContactList& andMatchingContacts,
                                  const std::vector<GoogleContactObjectValuePtr>& andSelectedContacts) override;
    void contactListSelectionView(ContactListSelectionView* view, TextField* didReceiveEnterKeyOnTextField) override;
    bool contactListSelectionViewShouldAllowMultipleSelection(ContactListSelectionView* view) override;
    bool contactListSelectionViewShouldDefaultToEmpty(ContactListSelectionView* view) override;

protected:
    void loadView() override;

private:
    void popModalStackToRoot();

    QPointer<View> contactListSelectionViewContainer_;
    QPointer<Button> addContactButton_;
    QPointer<Button> cancelButton_;
    QPointer<QLabel> titleLabel_;
    QPointer<QLabel> descriptionLabel_;
    QPointer<ContactListSelectionView> contactListSelectionView_;
    std::shared_ptr<LoadingIndicator> loadingIndicator_;
};
