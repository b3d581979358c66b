#pragma once

#include "UserInterface/Controls/Buttons/button.h"
#include "UserInterface/Base/loading_indicator.h"
#include "UserInterface/Base/table_view.h"
#include "UserInterface/Base/view_controller.h"
#include "UserInterface/ViewControllers/Panes/AddContact/select_identity_table_cell_view.h"
#include "UserInterface/ViewControllers/Pickers/google_contact_object_value.h"

#include <QLabel>
#include <QPointer>
#include <QStringList>

#include <memory>
#include <set>
#include <vector>

class QAbstractTableModel;

// The identities of a picked Google contact, all ticked at first. Continue invites and adds
// one contact per key among the ticked identities that have one, and hands the ticked
// identities without a key on to be summoned.
class SelectIdentitiesViewController : public ViewController, public LoadingIndicatorDelegate {
public:
    // One key per identity, same order; an empty key where the identity has none.
    SelectIdentitiesViewController(QStringList identities, QStringList publicKeys,
                                   GoogleContactObjectValuePtr contactObjectValue);
    ~SelectIdentitiesViewController() override;

    QStringList identities() const { return identities_; }
    QStringList publicKeys() const { return publicKeys_; }
    GoogleContactObjectValuePtr contactObjectValue() const { return contactObjectValue_; }
    const std::vector<GoogleContactObjectValuePtr>& objectValueMap() const { return objectValueMap_; }
    const std::set<GoogleContactObjectValuePtr>& selectedObjectValues() const { return selectedObjectValues_; }

    TableView* tableView() const { return tableView_; }
    Button* continueButton() const { return continueButton_; }
    Button* cancelButton() const { return cancelButton_; }
    // The row's cell; null for a row out of range.
    SelectIdentityTableCellView* cellForRow(int row) const;
    LoadingIndicator* loadingIndicator() const { return loadingIndicator_.get(); }

    void prepareButtons();
    void prepareObjectValues();
    // The table's action with the clicked row (negative for none).
    void didSelectFromTableView(int clickedRow);
    void didPressCloseButton();
    void didPressContinueButton();
    void openSummonFriendsViewWithSummonList(const std::vector<GoogleContactObjectValuePtr>& summonList);

protected:
    void loadView() override;

private:
    void reloadData();
    void popModalStackToRoot();

    QStringList identities_;
    QStringList publicKeys_;
    GoogleContactObjectValuePtr contactObjectValue_;
    std::vector<GoogleContactObjectValuePtr> objectValueMap_;
    std::set<GoogleContactObjectValuePtr> selectedObjectValues_;
    QPointer<TableView> tableView_;
    QAbstractTableModel* rows_ = nullptr;
    QPointer<Button> continueButton_;
    QPointer<Button> cancelButton_;
    QPointer<QLabel> titleLabel_;
    QPointer<QLabel> descriptionLabel_;
    std::shared_ptr<LoadingIndicator> loadingIndicator_;
};
