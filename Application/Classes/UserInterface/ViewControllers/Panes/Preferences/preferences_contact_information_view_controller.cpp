/*
 * Builds the preferences pane that lists the user's phone numbers and e-mail addresses as a table
 * whose rows are widgets. prepareObjectValues turns the current user's identities into a flat
 * vector of row models: the field row, an optional incognito explanation, a header and its
 * identity rows for each kind, and a trailing spacer. prepareTable then gives each row a fixed
 * height and a new widget built from its model. The field row sorts typed text into e-mail or
 * phone and hands a submission to its delegate, the pane, which rejects duplicates, signs the
 * identity up and pushes the confirmation pane. Identity rows report resend presses to the pane
 * the same way.
 */
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_contact_information_view_controller.h"

#include "Core/Formatters/email_formatter.h"
#include "Core/alert_manager.h"
#include "Core/identity_formatter.h"
#include "Core/phone_number_formatter.h"
#include "Core/user_manager.h"
#include "Models/user_model.h"
#include "UserInterface/Base/row_table_model.h"
#include "UserInterface/Base/fonts.h"
#include "UserInterface/Base/localize.h"
#include "Foundation/language_manager.h"
#include "UserInterface/Base/navigation_controller.h"
#include "UserInterface/Base/plain_text.h"
#include "UserInterface/Base/scroll_view.h"
#include "UserInterface/Controls/color_extensions.h"
#include "UserInterface/Controls/image_resources.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_contact_information_confirmation_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_pane_layout.h"

#include <QHeaderView>
#include <QVBoxLayout>

#include <algorithm>
#include <stdexcept>

using ColorExtensions::colorWithHex;
using ColorExtensions::clearColor;

namespace {

// What the rows' interface holds: sizes and colours in one place.
namespace Layout {
// Left and right margin of every row's content; in a 600-wide row the content is 600 - 2 * 60 =
// 480 wide.
constexpr int inset = 60;
constexpr int fieldHeight = 40;
constexpr int addButtonWidth = 100;
constexpr int resendButtonWidth = 120;
constexpr int resendButtonHeight = 30;
constexpr int checkmarkSize = 20;
const char* const textColor = "#4A4A4A";
const char* const labelColor = "#8E8E8E";
const char* const headerUnderline = "#D8D8D8";
const char* const identityUnderline = "#E9E9E9";
}  // namespace Layout

// Wraps a hex colour in a style-sheet fragment, e.g. "#8E8E8E" becomes "color: #8E8E8E;".
QString colorStyle(const char* hex)
{
    return QStringLiteral("color: %1;").arg(QString::fromLatin1(hex));
}

// A missing user manager or current user counts as having no identities. The field row's label and
// its row height both depend on this, so they stay in step.
bool userHasIdentities()
{
    if (auto users = UserManager::sharedManager())
        if (auto user = users->user()) return !user->isIncognito();
    return false;
}

}  // namespace

// ---- Row models ------------------------------------------------------------------------

PreferencesContactInformationObjectValue::PreferencesContactInformationObjectValue(Type type, IdentityModelPtr identity,
                                                                                   IdentityType identityType)
    : type_(type), identity_(std::move(identity)), identityType_(identityType)
{
}

// The identity row leaves the kind unknown; its header row is the one that carries the kind.
PreferencesContactInformationObjectValuePtr PreferencesContactInformationObjectValue::objectValueWithIdentity(
    IdentityModelPtr identity)
{
    return std::make_shared<PreferencesContactInformationObjectValue>(Identity, std::move(identity), IdentityTypeUnknown);
}

PreferencesContactInformationObjectValuePtr PreferencesContactInformationObjectValue::objectValueWithIdentityType(
    IdentityType type)
{
    // A header row carries only the kind it titles and no identity.
    return std::make_shared<PreferencesContactInformationObjectValue>(IdentityTypeHeader, nullptr, type);
}

PreferencesContactInformationObjectValuePtr PreferencesContactInformationObjectValue::objectValueForTextFieldCell()
{
    return std::make_shared<PreferencesContactInformationObjectValue>(TextField, nullptr, IdentityTypeUnknown);
}

PreferencesContactInformationObjectValuePtr PreferencesContactInformationObjectValue::objectValueForIncognitoCell()
{
    return std::make_shared<PreferencesContactInformationObjectValue>(Incognito, nullptr, IdentityTypeUnknown);
}

PreferencesContactInformationObjectValuePtr PreferencesContactInformationObjectValue::objectValueForSpacerCell()
{
    return std::make_shared<PreferencesContactInformationObjectValue>(Spacer, nullptr, IdentityTypeUnknown);
}

// ---- Field row -------------------------------------------------------------------------

PreferencesContactInformationTextFieldTableCellView::PreferencesContactInformationTextFieldTableCellView(QWidget* parent)
    : TableCellView(parent)
{
    setObjectName(QStringLiteral("TextFieldCell"));
    label_ = plainLabel(QStringLiteral("label"), {}, this);
    label_->setFont(applicationFont(QStringLiteral("OpenSans"), 14));
    label_->setStyleSheet(colorStyle(Layout::labelColor));
    label_->setWordWrap(true);
    identityTextField_ = new TextField(this);
    identityTextField_->setObjectName(QStringLiteral("identityTextField"));
    identityTextField_->setTextFieldType(0);
    identityTextField_->setFont(applicationFont(QStringLiteral("OpenSans"), 15));
    // The cast selects the QLineEdit overload of localizeWithString for the field.
    localizeWithString(static_cast<QLineEdit*>(identityTextField_.data()),
                       QStringLiteral("PREFERENCES_ADD_IDENTITY_PLACEHOLDER"));
    addButton_ = new Button(this);
    addButton_->setObjectName(QStringLiteral("addButton"));
    addButton_->setButtonStyle(0);
    localizeWithString(addButton_.data(), QStringLiteral("PREFERENCES_ADD_IDENTITY"));
    // textEdited fires only for user edits and not for clear() or setText(), which is why
    // clearTextField revalidates by hand.
    QObject::connect(identityTextField_, &QLineEdit::textEdited, this,
                     [this](const QString& text) { validateFormAndUpdateContinueButtonStateWithIdentityString(text); });
    QObject::connect(identityTextField_, &QLineEdit::returnPressed, this, [this] { didPressReturnInIdentityTextField(); });
    QObject::connect(addButton_, &QPushButton::clicked, this, [this] { didPressAddButton(); });

    // prepareTextField, prepareButton, prepareLabel.
    identityTextField_->clear();
    // The row starts with nothing valid, so the add button stays disabled until typed text passes
    // validation.
    identityType_ = 0;
    addButton_->setEnabled(false);
    // The label has text only for a user who already has identities. An empty label is hidden in
    // layOut and fits the shorter row height the pane then uses.
    label_->setText(userHasIdentities() ? LanguageManager::stringForKey(QStringLiteral("PREFERENCES_IDENTITIES_LABEL"))
                                        : QString());
    // An initial size lets layOut place the children before the table sizes the row; resizeEvent
    // lays them out again afterwards.
    resize(600, PreferencesContactInformationViewController::kTextFieldRowHeight);
    layOut();
}

void PreferencesContactInformationTextFieldTableCellView::validateFormAndUpdateContinueButtonStateWithIdentityString(
    const QString& text)
{
    // The e-mail test runs first, so text accepted by both checks counts as an e-mail address (1).
    // The codes are 0 for invalid, 1 for e-mail and 2 for phone.
    if (EmailFormatter::stringIsValidEmailAddress(text))
        identityType_ = 1;
    else if (PhoneNumberFormatter::stringIsValidPhoneNumber(text))
        identityType_ = 2;
    else
        identityType_ = 0;
    addButton_->setEnabled(identityType_ != 0);
}

void PreferencesContactInformationTextFieldTableCellView::didPressReturnInIdentityTextField()
{
    // While the text is invalid, Return does nothing; otherwise focus leaves the field before the
    // form is submitted.
    if (!addButton_->isEnabled()) return;
    identityTextField_->clearFocus();
    submitForm();
}

void PreferencesContactInformationTextFieldTableCellView::didPressAddButton()
{
    submitForm();
}

// With no delegate, or with type 0, nothing is sent. The raw field text is passed on; the pane
// formats phone numbers itself.
void PreferencesContactInformationTextFieldTableCellView::submitForm()
{
    if (!delegate_) return;
    const QString text = identityTextField_->text();
    if (identityType_ == 2)
        delegate_->tableCellViewDidAddPhoneNumber(this, text);
    else if (identityType_ == 1)
        delegate_->tableCellViewDidAddEmailAddress(this, text);
}

// clear() emits no textEdited, so validating an empty string here resets the type to 0 and
// disables the button.
void PreferencesContactInformationTextFieldTableCellView::clearTextField()
{
    identityTextField_->clear();
    validateFormAndUpdateContinueButtonStateWithIdentityString(QString());
}

void PreferencesContactInformationTextFieldTableCellView::resizeEvent(QResizeEvent* event)
{
    TableCellView::resizeEvent(event);
    layOut();
}

// The field and button sit 16 above the bottom and the label fills the space from y 20 down to 30
// above the field. At 600x154: fieldTop = 154 - 40 - 16 = 98, fieldWidth = 600 - 120 - 100 - 10 =
// 370, the label is 68 high and the button starts at x 440. At height 72 the label's height clamps
// to 0.
void PreferencesContactInformationTextFieldTableCellView::layOut()
{
    const int w = width();
    const int h = height();
    const int fieldTop = h - Layout::fieldHeight - 16;
    const int fieldWidth = std::max(0, w - 2 * Layout::inset - Layout::addButtonWidth - 10);
    label_->setGeometry(Layout::inset, 20, std::max(0, w - 2 * Layout::inset), std::max(0, fieldTop - 30));
    label_->setVisible(!label_->text().isEmpty());
    identityTextField_->setGeometry(Layout::inset, fieldTop, fieldWidth, Layout::fieldHeight);
    addButton_->setGeometry(Layout::inset + fieldWidth + 10, fieldTop, Layout::addButtonWidth, Layout::fieldHeight);
}

// ---- Explanation row -------------------------------------------------------------------

PreferencesContactInformationIncognitoTableCellView::PreferencesContactInformationIncognitoTableCellView(QWidget* parent)
    : TableCellView(parent)
{
    // A 64x64 icon, scaled with its aspect ratio kept, sits above four localized lines. The first
    // line is semibold 16 in the text colour and the others are 14 in the label colour. The final
    // stretch keeps the content packed at the top.
    setObjectName(QStringLiteral("IncognitoCell"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(Layout::inset, 40, Layout::inset, 40);
    layout->setSpacing(12);
    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("incognitoIcon"));
    icon->setPixmap(ImageResources::imageNamed(QStringLiteral("incognito-icon")).scaled(
        64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    layout->addWidget(icon, 0, Qt::AlignHCenter);
    const char* const keys[] = {"PREFERENCES_INCOGNITO_DESCRIPTION_LINE_1", "PREFERENCES_INCOGNITO_DESCRIPTION_LINE_2",
                                "PREFERENCES_INCOGNITO_DESCRIPTION_LINE_3", "PREFERENCES_INCOGNITO_DESCRIPTION_LINE_4"};
    // The count of 4 must match both keys and the size of lines_.
    for (int i = 0; i < 4; ++i) {
        QLabel* line = plainLabel(QStringLiteral("incognitoDescriptionLine%1").arg(i + 1), {}, this);
        line->setFont(applicationFont(i == 0 ? QStringLiteral("OpenSans-Semibold") : QStringLiteral("OpenSans"),
                                      i == 0 ? 16 : 14));
        line->setStyleSheet(colorStyle(i == 0 ? Layout::textColor : Layout::labelColor));
        line->setAlignment(Qt::AlignHCenter);
        line->setWordWrap(true);
        localizeWithString(line, QString::fromLatin1(keys[i]));
        layout->addWidget(line);
        lines_[static_cast<std::size_t>(i)] = line;
    }
    layout->addStretch(1);
}

// ---- Header row ------------------------------------------------------------------------

PreferencesContactInformationIdentityTypeHeaderTableCellView::PreferencesContactInformationIdentityTypeHeaderTableCellView(
    QWidget* parent)
    : TableCellView(parent)
{
    setObjectName(QStringLiteral("IdentityTypeHeaderCell"));
    identityTypeLabel_ = plainLabel(QStringLiteral("identityTypeLabel"), {}, this);
    identityTypeLabel_->setFont(applicationFont(QStringLiteral("OpenSans-Semibold"), 15));
    identityTypeLabel_->setStyleSheet(colorStyle(Layout::textColor));
    underlineView_ = new View(this);
    underlineView_->setObjectName(QStringLiteral("underlineView"));
    // prepareUnderline.
    underlineView_->setBackgroundColor(colorWithHex(QString::fromLatin1(Layout::headerUnderline)));
    // Gives the header its row height up front; resizeEvent places the label and underline.
    resize(600, PreferencesContactInformationViewController::kHeaderRowHeight);
}

// Only the phone and e-mail kinds set a title; any other kind is stored but leaves the label as it
// was, which is empty on a new cell.
void PreferencesContactInformationIdentityTypeHeaderTableCellView::setIdentityType(unsigned type)
{
    identityType_ = type;
    if (type == IdentityTypePhoneNumber)
        identityTypeLabel_->setText(LanguageManager::stringForKey(QStringLiteral("PREFERENCES_PHONE_NUMBERS")));
    else if (type == IdentityTypeEmail)
        identityTypeLabel_->setText(LanguageManager::stringForKey(QStringLiteral("PREFERENCES_EMAIL_ADDRESSES")));
}

// The label is 30 high and ends 6 above the bottom, and the underline takes the last pixel row. At
// height 59 the label starts at y 23.
void PreferencesContactInformationIdentityTypeHeaderTableCellView::resizeEvent(QResizeEvent* event)
{
    TableCellView::resizeEvent(event);
    const int w = std::max(0, width() - 2 * Layout::inset);
    identityTypeLabel_->setGeometry(Layout::inset, height() - 36, w, 30);
    underlineView_->setGeometry(Layout::inset, height() - 1, w, 1);
}

// ---- Identity row ----------------------------------------------------------------------

PreferencesContactInformationIdentityTableCellView::PreferencesContactInformationIdentityTableCellView(QWidget* parent)
    : TableCellView(parent)
{
    setObjectName(QStringLiteral("IdentityCell"));
    identityLabel_ = plainLabel(QStringLiteral("identityLabel"), {}, this);
    identityLabel_->setFont(applicationFont(QStringLiteral("OpenSans"), 15));
    identityLabel_->setStyleSheet(colorStyle(Layout::textColor));
    reSendButton_ = new Button(this);
    reSendButton_->setObjectName(QStringLiteral("reSendButton"));
    reSendButton_->setButtonStyle(2);
    localizeWithString(reSendButton_.data(), QStringLiteral("PREFERENCES_RESEND_CODE"));
    QObject::connect(reSendButton_, &QPushButton::clicked, this, [this] { didPressReSendButton(); });
    checkmarkImageView_ = new QLabel(this);
    checkmarkImageView_->setObjectName(QStringLiteral("checkmarkImageView"));
    checkmarkImageView_->setScaledContents(true);
    checkmarkImageView_->setPixmap(ImageResources::imageNamed(QStringLiteral("friend-checkmark")));
    underlineView_ = new View(this);
    underlineView_->setObjectName(QStringLiteral("underlineView"));
    underlineView_->setBackgroundColor(colorWithHex(QString::fromLatin1(Layout::identityUnderline)));
    resize(600, PreferencesContactInformationViewController::kIdentityRowHeight);
    layOut();
}

// A null identity shows empty text and counts as unverified, so the resend button is shown. A
// verified identity shows the check mark instead of the button.
void PreferencesContactInformationIdentityTableCellView::setIdentity(const IdentityModelPtr& identity)
{
    identity_ = identity;
    const bool verified = identity_ && identity_->isVerified();
    identityLabel_->setText(identity_ ? IdentityFormatter::identityFromIdentity(identity_->stringValue()) : QString());
    reSendButton_->setHidden(verified);
    checkmarkImageView_->setHidden(!verified);
}

void PreferencesContactInformationIdentityTableCellView::setIsLastRowInGroup(bool last)
{
    isLastRowInGroup_ = last;
    // The last identity of a group gets a clear underline, so no line shows under a group's final
    // row.
    underlineView_->setBackgroundColor(last ? clearColor() : colorWithHex(QString::fromLatin1(Layout::identityUnderline)));
}

void PreferencesContactInformationIdentityTableCellView::didPressReSendButton()
{
    // Only the cell is passed on; the pane reads the identity from it.
    if (delegate_) delegate_->tableCellViewReSendIdentityWasPressed(this);
}

void PreferencesContactInformationIdentityTableCellView::resizeEvent(QResizeEvent* event)
{
    TableCellView::resizeEvent(event);
    layOut();
}

// The resend button and check mark share the right edge and are centred vertically. The label's
// width always leaves room for the button, even when only the check mark shows. At 600x67: right =
// 540, the button is at (420, 18), the check mark at (520, 23), and the label is 540 - 120 - 10 -
// 60 = 350 wide.
void PreferencesContactInformationIdentityTableCellView::layOut()
{
    const int w = width();
    const int h = height();
    const int right = w - Layout::inset;
    reSendButton_->setGeometry(right - Layout::resendButtonWidth, (h - Layout::resendButtonHeight) / 2,
                               Layout::resendButtonWidth, Layout::resendButtonHeight);
    checkmarkImageView_->setGeometry(right - Layout::checkmarkSize, (h - Layout::checkmarkSize) / 2,
                                     Layout::checkmarkSize, Layout::checkmarkSize);
    identityLabel_->setGeometry(Layout::inset, 0, std::max(0, right - Layout::resendButtonWidth - 10 - Layout::inset), h);
    underlineView_->setGeometry(Layout::inset, h - 1, std::max(0, w - 2 * Layout::inset), 1);
}

// ---- The pane --------------------------------------------------------------------------

PreferencesContactInformationViewController::PreferencesContactInformationViewController() = default;
PreferencesContactInformationViewController::~PreferencesContactInformationViewController() = default;

void PreferencesContactInformationViewController::loadView()
{
    View* view = PreferencesPaneLayout::makePaneView(QStringLiteral("PreferencesContactInformationViewController"));
    view->resize(PreferencesPaneLayout::paneWidth, PreferencesPaneLayout::paneHeight);
    tableView_ = new TableView(view);
    tableView_->setObjectName(QStringLiteral("tableView"));
    // The model reads its row count live from objectValues_, so after the vector changes it must
    // be reloaded, as prepareTable does.
    rows_ = new RowTableModel(
        tableView_, [this] { return static_cast<int>(objectValues_.size()); }, RowTableModel::Selection::None);
    tableView_->setModel(rows_);
    tableView_->horizontalHeader()->hide();
    tableView_->verticalHeader()->hide();
    tableView_->horizontalHeader()->setStretchLastSection(true);
    // Heights are fixed per row; prepareTable sets each from heightOfRow.
    tableView_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // The spacer row is lower than a line of text.
    tableView_->verticalHeader()->setMinimumSectionSize(0);
    tableView_->setSelectionMode(QAbstractItemView::NoSelection);
    tableView_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    tableView_->setVerticalScrollBar(new Scroller(Qt::Vertical, tableView_));
    tableView_->setFocusPolicy(Qt::NoFocus);
    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(tableView_);
    setView(view);
}

// The order matters: the rows are rebuilt, then widgets are made for them, and only then can
// resetTextField find the field row's widget. Each appearance rebuilds the whole list from the
// current user.
void PreferencesContactInformationViewController::viewWillAppear(bool animated)
{
    ViewController::viewWillAppear(animated);
    prepareObjectValues();
    prepareTable();
    resetTextField();
}

// A missing manager or user counts as incognito with no identities, which leaves three rows:
// field, incognito and spacer.
void PreferencesContactInformationViewController::prepareObjectValues()
{
    objectValues_.clear();
    QList<IdentityModelPtr> identities;
    bool incognito = true;
    if (auto users = UserManager::sharedManager())
        if (auto user = users->user()) {
            identities = user->identities();
            incognito = user->isIncognito();
        }
    std::vector<IdentityModelPtr> phones;
    std::vector<IdentityModelPtr> addresses;
    for (const IdentityModelPtr& identity : identities) {
        // Null entries are skipped, and identities of any other kind are left out of the list.
        if (!identity) continue;
        if (identity->type() == IdentityTypePhoneNumber) phones.push_back(identity);
        if (identity->type() == IdentityTypeEmail) addresses.push_back(identity);
    }
    objectValues_.push_back(PreferencesContactInformationObjectValue::objectValueForTextFieldCell());
    if (incognito) objectValues_.push_back(PreferencesContactInformationObjectValue::objectValueForIncognitoCell());
    // An empty group gets no header, and the group's final identity is flagged for its clear
    // underline. For one phone and two addresses on a non-incognito user the rows are: field,
    // header, phone (last), header, address, address (last), spacer.
    auto appendGroup = [this](IdentityType type, const std::vector<IdentityModelPtr>& group) {
        if (group.empty()) return;
        objectValues_.push_back(PreferencesContactInformationObjectValue::objectValueWithIdentityType(type));
        for (const IdentityModelPtr& identity : group)
            objectValues_.push_back(PreferencesContactInformationObjectValue::objectValueWithIdentity(identity));
        objectValues_.back()->setIsLastObjectInGroup(true);
    };
    appendGroup(IdentityTypePhoneNumber, phones);
    appendGroup(IdentityTypeEmail, addresses);
    objectValues_.push_back(PreferencesContactInformationObjectValue::objectValueForSpacerCell());
}

void PreferencesContactInformationViewController::prepareTable()
{
    // Calling view() loads the view through loadView when tableView_ does not exist yet.
    if (!tableView_) view();
    static_cast<RowTableModel*>(rows_)->reload();
    // Each call builds a fresh widget for every row, so the cells show the row models as they are
    // now.
    for (int row = 0; row < numberOfRows(); ++row) {
        tableView_->verticalHeader()->resizeSection(row, heightOfRow(row));
        tableView_->setIndexWidget(rows_->index(row, 0), makeViewForRow(row));
    }
}

int PreferencesContactInformationViewController::heightOfRow(int row) const
{
    // Out-of-range rows get height 0.
    if (row < 0 || row >= numberOfRows()) return 0;
    switch (objectValues_[static_cast<std::size_t>(row)]->type()) {
    case PreferencesContactInformationObjectValue::TextField:
        return userHasIdentities() ? kTextFieldRowHeight : kTextFieldRowHeightWithoutIdentities;
    case PreferencesContactInformationObjectValue::Incognito: return kIncognitoRowHeight;
    case PreferencesContactInformationObjectValue::IdentityTypeHeader: return kHeaderRowHeight;
    case PreferencesContactInformationObjectValue::Identity: return kIdentityRowHeight;
    case PreferencesContactInformationObjectValue::Spacer: return kSpacerRowHeight;
    }
    return 0;
}

// There is no range check here; prepareTable only passes rows below numberOfRows().
QWidget* PreferencesContactInformationViewController::makeViewForRow(int row)
{
    const PreferencesContactInformationObjectValuePtr& value = objectValues_[static_cast<std::size_t>(row)];
    switch (value->type()) {
    case PreferencesContactInformationObjectValue::TextField: {
        auto* cell = new PreferencesContactInformationTextFieldTableCellView;
        cell->setDelegate(this);
        return cell;
    }
    case PreferencesContactInformationObjectValue::Incognito:
        return new PreferencesContactInformationIncognitoTableCellView;
    case PreferencesContactInformationObjectValue::IdentityTypeHeader: {
        auto* cell = new PreferencesContactInformationIdentityTypeHeaderTableCellView;
        cell->setIdentityType(value->identityType());
        return cell;
    }
    case PreferencesContactInformationObjectValue::Identity: {
        auto* cell = new PreferencesContactInformationIdentityTableCellView;
        cell->setDelegate(this);
        cell->setIdentity(value->identity());
        cell->setIsLastRowInGroup(value->isLastObjectInGroup());
        return cell;
    }
    case PreferencesContactInformationObjectValue::Spacer:
        break;
    }
    // Spacer rows, and any type the switch does not handle, get a plain spacer widget.
    auto* spacer = new SpacerCellView;
    spacer->setObjectName(QStringLiteral("SpacerCell"));
    return spacer;
}

QWidget* PreferencesContactInformationViewController::viewForRow(int row) const
{
    if (!tableView_ || row < 0 || row >= numberOfRows()) return nullptr;
    return tableView_->indexWidget(rows_->index(row, 0));
}

void PreferencesContactInformationViewController::resetTextField()
{
    // Row 0 is the field row whenever prepareObjectValues has run. If row 0 is missing or of
    // another kind, the cast yields null and nothing happens.
    if (auto* cell = dynamic_cast<PreferencesContactInformationTextFieldTableCellView*>(viewForRow(0)))
        cell->clearTextField();
}

void PreferencesContactInformationViewController::tableCellViewDidAddEmailAddress(
    PreferencesContactInformationTextFieldTableCellView*, const QString& address)
{
    auto users = UserManager::sharedManager();
    if (!users) return;
    // The duplicate check compares the formatted identity string, while the address is signed up
    // as typed.
    const QString identity = IdentityFormatter::identityFromContactInformation(address, IdentityTypeEmail);
    if (users->userAlreadyHasIdentityOfString(identity)) {
        AlertManager::handleErrorMessage(QStringLiteral("E_EMAIL_ADDRESS_ALREADY_ADDED"));
        return;
    }
    addIdentityString(address, IdentityTypeEmail);
}

void PreferencesContactInformationViewController::tableCellViewDidAddPhoneNumber(
    PreferencesContactInformationTextFieldTableCellView*, const QString& number)
{
    auto users = UserManager::sharedManager();
    if (!users) return;
    // The number is converted to international form using the user's country. A missing country, a
    // std::invalid_argument or an empty result all end in the generic error.
    const CountryModelPtr country = users->user() ? users->user()->country() : nullptr;
    QString international;
    if (country) {
        try {
            international = PhoneNumberFormatter::localizePhoneNumber(number, country);
        } catch (const std::invalid_argument&) {
            international.clear();
        }
    }
    // Without an international form the number could be neither compared nor signed up.
    if (international.isEmpty()) {
        AlertManager::handleErrorMessage(QStringLiteral("E_SOMETHING_WENT_WRONG_TRY_AGAIN"));
        return;
    }
    // Both the duplicate check and the sign-up use the international form.
    const QString identity = IdentityFormatter::identityFromContactInformation(international, IdentityTypePhoneNumber);
    if (users->userAlreadyHasIdentityOfString(identity)) {
        AlertManager::handleErrorMessage(QStringLiteral("E_PHONE_NUMBER_ALREADY_ADDED"));
        return;
    }
    addIdentityString(international, IdentityTypePhoneNumber);
}

void PreferencesContactInformationViewController::addIdentityString(const QString& text, IdentityType type)
{
    auto users = UserManager::sharedManager();
    if (!users) return;
    const CountryModelPtr country = users->user() ? users->user()->country() : nullptr;
    // The guard lets the reply arrive after the pane has been destroyed; the error alert still
    // shows, but nothing is pushed.
    QPointer<PreferencesContactInformationViewController> self(this);
    try {
        users->signUpWithContactInformation(text, country, type,
                                            [self](const IdentityModelPtr& identity, const OptionalError& error) {
                                                // An error or a null identity shows the sign-up
                                                // failure message built from the error, and the
                                                // confirmation pane is not pushed.
                                                if (error || !identity) {
                                                    AlertManager::handleErrorMessage(UserManager::signUpFailureMessage(error));
                                                    return;
                                                }
                                                if (self) self->pushConfirmation(identity);
                                            });
    } catch (const std::exception&) {
        AlertManager::handleErrorMessage(QStringLiteral("E_SOMETHING_WENT_WRONG_TRY_AGAIN"));
    }
}

void PreferencesContactInformationViewController::tableCellViewReSendIdentityWasPressed(
    PreferencesContactInformationIdentityTableCellView* cell)
{
    auto users = UserManager::sharedManager();
    const IdentityModelPtr identity = cell ? cell->identity() : nullptr;
    // Nothing happens without a manager or without an identity on the cell.
    if (!users || !identity) return;
    QPointer<PreferencesContactInformationViewController> self(this);
    users->resendVerificationCode(identity, [self, identity](const OptionalError& error) {
        if (error) {
            AlertManager::handleErrorMessage(QStringLiteral("E_SOMETHING_WENT_WRONG_TRY_AGAIN"));
            return;
        }
        // The confirmation pane is pushed only when the alert helper returns true, which it does
        // for an e-mail or phone identity, and only while the pane still exists.
        if (showNewCodeSentAlertForIdentity(identity) && self) self->pushConfirmation(identity);
    });
}

void PreferencesContactInformationViewController::pushConfirmation(const IdentityModelPtr& identity)
{
    NavigationController* navigation = navigationController();
    // The confirmation can only be shown when this pane sits in a navigation controller.
    if (!navigation) return;
    auto confirmation = PreferencesContactInformationConfirmationViewController::controllerWithIdentity(identity);
    // view() loads the confirmation's view, and copying this pane's geometry gives it the same
    // frame before the push.
    confirmation->view()->setGeometry(view()->geometry());
    navigation->pushViewController(confirmation, true);
}
