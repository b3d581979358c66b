/*
 * Lets the user tick which identities of one picked Google contact to add. It is built with
 * identities and keys that pair by index, and loadView makes one row per identity, each ticked,
 * with a cell widget that toggles its row. Continue splits the ticked rows into those with a valid
 * key and those without. Rows with a key are each invited, and the successful ones are then added
 * together in one call. Rows without a key go on to the summon pane, and when there are none the
 * whole modal stack closes.
 */
#include "UserInterface/ViewControllers/Panes/AddContact/select_identities_view_controller.h"

#include "Core/public_key_validator.h"
#include "Models/contact_model.h"
#include "UserInterface/Base/row_table_model.h"
#include "UserInterface/Base/localize.h"
#include "UserInterface/Base/modal_navigation_controller.h"
#include "UserInterface/Base/navigation_controller.h"
#include "UserInterface/Base/view.h"
#include "UserInterface/ViewControllers/Panes/AddContact/add_contact_pane_layout.h"
#include "UserInterface/ViewControllers/Panes/AddContact/add_contact_panes.h"
#include "UserInterface/ViewControllers/Panes/AddContact/add_contact_services.h"
#include "UserInterface/Base/pane_keys.h"

#include <QHeaderView>

SelectIdentitiesViewController::SelectIdentitiesViewController(QStringList identities, QStringList publicKeys,
                                                               GoogleContactObjectValuePtr contactObjectValue)
    : identities_(std::move(identities)), publicKeys_(std::move(publicKeys)),
      contactObjectValue_(std::move(contactObjectValue))
{
}

SelectIdentitiesViewController::~SelectIdentitiesViewController() = default;

void SelectIdentitiesViewController::loadView()
{
    const AddContactPane pane = AddContactPane::make(
        QStringLiteral("SelectIdentitiesViewController"), QStringLiteral("CHAT_SELECT_IDENTITIES_TITLE"),
        QStringLiteral("CHAT_SELECT_IDENTITIES_DESCRIPTION"), QStringLiteral("continueButton"), QStringLiteral("CONTINUE"),
        [this](View* view) {
            tableView_ = new TableView(view);
            tableView_->setObjectName(QStringLiteral("tableView"));
            // The row count is read from objectValueMap_ each time it is asked for, so the model
            // only needs a reload after the map changes.
            rows_ = new RowTableModel(tableView_, [this] { return static_cast<int>(objectValueMap_.size()); });
            tableView_->setModel(rows_);
            tableView_->horizontalHeader()->hide();
            tableView_->verticalHeader()->hide();
            tableView_->horizontalHeader()->setStretchLastSection(true);
            tableView_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
            // Rows have a fixed height taken from the cell view.
            tableView_->verticalHeader()->setDefaultSectionSize(SelectIdentityTableCellView::kRowHeight);
            // Selection and focus are off in the table itself; ticking is done only through the
            // cells' click handlers.
            tableView_->setSelectionMode(QAbstractItemView::NoSelection);
            tableView_->setFocusPolicy(Qt::NoFocus);
            return tableView_.data();
        });
    View* view = pane.view;
    titleLabel_ = pane.titleLabel;
    descriptionLabel_ = pane.descriptionLabel;
    cancelButton_ = pane.cancelButton;
    continueButton_ = pane.continueButton;
    QObject::connect(continueButton_, &QPushButton::clicked, this, [this] { didPressContinueButton(); });
    QObject::connect(cancelButton_, &QPushButton::clicked, this, [this] { didPressCloseButton(); });
    setView(view);
    PaneKeys::install(view, continueButton_, cancelButton_);

    prepareButtons();
    // The object values are made after the table exists, so reloadData can place their cells.
    prepareObjectValues();
}

void SelectIdentitiesViewController::prepareButtons()
{
    continueButton_->setButtonStyle(0);
    cancelButton_->setButtonStyle(1);
}

// Builds one object value per identity, each carrying the picked contact and its image, the
// identity and its key, and starts each one ticked and in selectedObjectValues_.
void SelectIdentitiesViewController::prepareObjectValues()
{
    objectValueMap_.clear();
    for (qsizetype i = 0; i < identities_.size(); ++i) {
        auto value = std::make_shared<GoogleContactObjectValue>();
        if (contactObjectValue_) {
            value->setContact(contactObjectValue_->contact());
            value->setImage(contactObjectValue_->image());
        }
        value->setSelection(true);
        value->setIdentity(identities_[i]);
        // A key list shorter than the identities leaves the remaining identities with an empty
        // key, which Continue sends to the summon list.
        value->setPublicKey(i < publicKeys_.size() ? publicKeys_[i] : QString());
        objectValueMap_.push_back(value);
        selectedObjectValues_.insert(value);
    }
    reloadData();
}

void SelectIdentitiesViewController::reloadData()
{
    // Before the table exists there is nothing to fill.
    if (!tableView_) return;
    static_cast<RowTableModel*>(rows_)->reload();
    for (int row = 0; row < static_cast<int>(objectValueMap_.size()); ++row) {
        auto* cell = new SelectIdentityTableCellView;
        cell->setObjectValue(objectValueMap_[static_cast<std::size_t>(row)]);
        // The handler captures the row index, not the value, and looks the value up when clicked.
        cell->setClickHandler([this, row] { didSelectFromTableView(row); });
        tableView_->setIndexWidget(rows_->index(row, 0), cell);
    }
}

SelectIdentityTableCellView* SelectIdentitiesViewController::cellForRow(int row) const
{
    // Null for rows out of range or once the table is gone.
    if (!tableView_ || row < 0 || row >= rows_->rowCount()) return nullptr;
    return static_cast<SelectIdentityTableCellView*>(tableView_->indexWidget(rows_->index(row, 0)));
}

// Toggles one row: flips the value's tick, keeps selectedObjectValues_ in step, updates the cell,
// and enables Continue only while at least one row is ticked. Example: with two rows ticked,
// unticking both disables Continue, and ticking either again enables it.
void SelectIdentitiesViewController::didSelectFromTableView(int clickedRow)
{
    if (clickedRow < 0 || clickedRow >= static_cast<int>(objectValueMap_.size())) return;
    const GoogleContactObjectValuePtr& value = objectValueMap_[static_cast<std::size_t>(clickedRow)];
    value->setSelection(!value->selection());
    if (value->selection())
        selectedObjectValues_.insert(value);
    else
        selectedObjectValues_.erase(value);
    if (SelectIdentityTableCellView* cell = cellForRow(clickedRow)) cell->setSelection(value->selection());
    if (continueButton_) continueButton_->setEnabled(!selectedObjectValues_.empty());
}

void SelectIdentitiesViewController::didPressCloseButton()
{
    popModalStackToRoot();
}

void SelectIdentitiesViewController::popModalStackToRoot()
{
    NavigationController* navigation = navigationController();
    ModalNavigationController* modal = navigation ? navigation->modalNavigationController() : nullptr;
    if (modal) modal->popToRootViewControllerAnimated(true);
}

void SelectIdentitiesViewController::didPressContinueButton()
{
    // The ticked rows in table order, so invitations and summons go out as listed.
    std::vector<GoogleContactObjectValuePtr> withKey;
    std::vector<GoogleContactObjectValuePtr> withoutKey;
    // A ticked row whose key fails validation, an empty key included, goes to the summon list.
    for (const GoogleContactObjectValuePtr& value : objectValueMap_) {
        if (!selectedObjectValues_.count(value)) continue;
        (PublicKeyValidator::stringIsValidPublicKey(value->publicKey()) ? withKey : withoutKey).push_back(value);
    }

    NavigationController* navigation = navigationController();
    ModalNavigationController* modal = navigation ? navigation->modalNavigationController() : nullptr;
    loadingIndicator_ = std::shared_ptr<LoadingIndicator>(
        LoadingIndicator::loadingIndicatorWithDelegate(this, modal ? modal->view() : view(), view()));
    const std::shared_ptr<LoadingIndicator> indicator = loadingIndicator_;

    // One press of Continue: the invitations still out and the contacts to add.
    struct Press {
        // Counts down as each invitation reply comes back; finish waits for zero.
        std::size_t pending = 0;
        QList<ContactModelPtr> toAdd;
        // Set by the first finish that gets through, so addContacts runs once per press.
        bool finished = false;
    };
    auto press = std::make_shared<Press>();
    press->pending = withKey.size();
    // With no keys there is nothing to wait for, so the indicator is not started; finish still
    // runs at once.
    if (press->pending > 0) indicator->beginLoading();

    QPointer<SelectIdentitiesViewController> self(this);
    // Runs after every invitation reply and once directly when there are none; it proceeds only
    // when no reply is outstanding and it has not run before.
    auto finish = [self, press, withKey, withoutKey, indicator] {
        if (press->pending > 0 || press->finished) return;
        press->finished = true;
        const auto& services = AddContactServices::shared();
        // The contacts are added in one call, even when every invitation failed and the list is
        // empty; the error is not read, and whatever came back is subscribed.
        services.addContacts(press->toAdd, [self, withKey, withoutKey, indicator](const QList<ContactModelPtr>& added,
                                                                                  const OptionalError&) {
            const auto& services = AddContactServices::shared();
            if (services.subscribeToContacts) services.subscribeToContacts(added);
            // A row's image is cached only when one of the added contacts carries that row's
            // Google identifier, at most once per row.
            for (const GoogleContactObjectValuePtr& value : withKey) {
                const GoogleContactPtr entry = value->contact();
                const QPixmap image = value->image();
                if (!entry || image.isNull()) continue;
                for (const ContactModelPtr& contact : added) {
                    if (contact && contact->googleIdentifier() == entry->usableIdentifier()) {
                        if (services.cacheImage) services.cacheImage(image.toImage(), *entry);
                        break;
                    }
                }
            }
            // The wait ends before the self check, so it ends even if the pane has gone.
            indicator->cancelLoading();
            if (!self) return;
            if (!withoutKey.empty())
                self->openSummonFriendsViewWithSummonList(withoutKey);
            else
                self->popModalStackToRoot();
        });
    };

    if (!withKey.empty()) {
        const auto& services = AddContactServices::shared();
        if (services.setUserType) services.setUserType(2);
        for (const GoogleContactObjectValuePtr& value : withKey) {
            // Keys are lower-cased for the invitation and the model alike, as the add pane does.
            const QString key = value->publicKey().toLower();
            const GoogleContactPtr entry = value->contact();
            // With the picked entry the model is made from it as well; otherwise from the key
            // alone.
            ContactModelPtr model = entry ? ContactModel::modelForPublicKey(key, *entry)
                                          : ContactModel::modelForPublicKey(std::optional<QString>(key));
            if (model) model->setIdentity(value->identity());
            // Each reply adds its model only when the invitation succeeded, and never adds the
            // same model twice. A failed invitation still counts down, so it does not hold up the
            // rest.
            services.inviteInviteeWithPublicKey(key, [press, model, finish](const OptionalError& error) {
                if (!error && model) {
                    model->setWasSentInvitation(false);
                    if (!press->toAdd.contains(model)) press->toAdd.append(model);
                }
                // The guard keeps an extra reply from wrapping the unsigned count below zero.
                if (press->pending > 0) --press->pending;
                finish();
            });
        }
    } else {
        finish();
    }
}

void SelectIdentitiesViewController::openSummonFriendsViewWithSummonList(
    const std::vector<GoogleContactObjectValuePtr>& summonList)
{
    auto& panes = AddContactPanes::shared();
    // With no summon factory, or one that returns null, nothing is pushed and the pane stays open.
    if (!panes.makeInviteContactViewControllerWithContacts) return;
    ViewControllerPtr invite = panes.makeInviteContactViewControllerWithContacts(summonList);
    if (!invite) return;
    if (NavigationController* navigation = navigationController()) navigation->pushViewController(invite, true);
}
