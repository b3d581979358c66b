/*
 * Declares the row model, the four row widgets, two delegate interfaces and the pane controller
 * that ties them together. Each row model's type picks which widget makePaneView-built tables show
 * for it, and the field and identity rows report user actions through their delegate interfaces.
 * The delegate methods have empty default bodies, and the pane implements both interfaces and sets
 * itself as delegate on each field and identity row it creates. The row height constants are
 * shared by the pane, which sizes the table sections, and by the cells, which use them for their
 * initial size.
 */
#pragma once

#include "UserInterface/Controls/Buttons/button.h"
#include "Models/identity_model.h"
#include "UserInterface/Base/table_view.h"
#include "UserInterface/Base/view.h"
#include "UserInterface/Base/view_controller.h"
#include "UserInterface/Controls/text_field.h"

#include <QLabel>
#include <QPointer>
#include <QString>

#include <array>
#include <memory>
#include <vector>

class QAbstractTableModel;
class PreferencesContactInformationTextFieldTableCellView;
class PreferencesContactInformationIdentityTableCellView;

// One row of the contact-information list.
class PreferencesContactInformationObjectValue {
public:
    // The order in the list comes from prepareObjectValues, not from these values.
    enum Type : unsigned { TextField = 0, Incognito = 1, IdentityTypeHeader = 2, Identity = 3, Spacer = 4 };

    static std::shared_ptr<PreferencesContactInformationObjectValue> objectValueWithIdentity(IdentityModelPtr identity);
    static std::shared_ptr<PreferencesContactInformationObjectValue> objectValueWithIdentityType(IdentityType type);
    static std::shared_ptr<PreferencesContactInformationObjectValue> objectValueForTextFieldCell();
    static std::shared_ptr<PreferencesContactInformationObjectValue> objectValueForIncognitoCell();
    static std::shared_ptr<PreferencesContactInformationObjectValue> objectValueForSpacerCell();

    // Which members matter depends on the type; the factories pass null and IdentityTypeUnknown
    // for the rest.
    PreferencesContactInformationObjectValue(Type type, IdentityModelPtr identity, IdentityType identityType);

    Type type() const { return type_; }
    IdentityModelPtr identity() const { return identity_; }
    IdentityType identityType() const { return identityType_; }
    bool isLastObjectInGroup() const { return isLastObjectInGroup_; }
    void setIsLastObjectInGroup(bool last) { isLastObjectInGroup_ = last; }

private:
    Type type_;
    // Null except on Identity rows.
    IdentityModelPtr identity_;
    // Meaningful only on IdentityTypeHeader rows.
    IdentityType identityType_;
    // Set by prepareObjectValues on the final identity of each group.
    bool isLastObjectInGroup_ = false;
};
using PreferencesContactInformationObjectValuePtr = std::shared_ptr<PreferencesContactInformationObjectValue>;

// Both methods default to doing nothing, so an implementer overrides only the ones it needs.
class PreferencesContactInformationTextFieldTableCellViewDelegate {
public:
    virtual ~PreferencesContactInformationTextFieldTableCellViewDelegate() = default;
    virtual void tableCellViewDidAddPhoneNumber(PreferencesContactInformationTextFieldTableCellView*, const QString&) {}
    virtual void tableCellViewDidAddEmailAddress(PreferencesContactInformationTextFieldTableCellView*, const QString&) {}
};

class PreferencesContactInformationIdentityTableCellViewDelegate {
public:
    virtual ~PreferencesContactInformationIdentityTableCellViewDelegate() = default;
    virtual void tableCellViewReSendIdentityWasPressed(PreferencesContactInformationIdentityTableCellView*) {}
};

// The row with the field for another phone number or e-mail address.
class PreferencesContactInformationTextFieldTableCellView : public TableCellView {
public:
    explicit PreferencesContactInformationTextFieldTableCellView(QWidget* parent = nullptr);

    // The delegate is not owned; the pane passes itself when it creates the row.
    void setDelegate(PreferencesContactInformationTextFieldTableCellViewDelegate* delegate) { delegate_ = delegate; }
    TextField* identityTextField() const { return identityTextField_; }
    Button* addButton() const { return addButton_; }
    QLabel* label() const { return label_; }
    // 0 nothing valid, 1 e-mail address, 2 phone number.
    unsigned identityType() const { return identityType_; }

    void validateFormAndUpdateContinueButtonStateWithIdentityString(const QString& text);
    void didPressAddButton();
    // Return in the field: submits only while the add button is enabled.
    void didPressReturnInIdentityTextField();
    void submitForm();
    void clearTextField();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void layOut();

    PreferencesContactInformationTextFieldTableCellViewDelegate* delegate_ = nullptr;
    QPointer<TextField> identityTextField_;
    QPointer<Button> addButton_;
    QPointer<QLabel> label_;
    // Changed only by validateFormAndUpdateContinueButtonStateWithIdentityString; submitForm sends
    // nothing while it is 0.
    unsigned identityType_ = 0;
};

// The explanation shown to a user without any identity.
class PreferencesContactInformationIncognitoTableCellView : public TableCellView {
public:
    explicit PreferencesContactInformationIncognitoTableCellView(QWidget* parent = nullptr);
    // number is 1-based, from 1 to 4; any other value makes at() throw std::out_of_range.
    QLabel* incognitoDescriptionLine(int number) const { return lines_.at(static_cast<std::size_t>(number - 1)); }

private:
    std::array<QPointer<QLabel>, 4> lines_;
};

// "Phone numbers" or "E-mail addresses" above their group.
class PreferencesContactInformationIdentityTypeHeaderTableCellView : public TableCellView {
public:
    explicit PreferencesContactInformationIdentityTypeHeaderTableCellView(QWidget* parent = nullptr);
    // The kind last passed to setIdentityType, which is 0 until it is set.
    unsigned identityType() const { return identityType_; }
    void setIdentityType(unsigned type);
    QLabel* identityTypeLabel() const { return identityTypeLabel_; }
    View* underlineView() const { return underlineView_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    unsigned identityType_ = 0;
    QPointer<QLabel> identityTypeLabel_;
    QPointer<View> underlineView_;
};

// One identity: its text, a check mark once verified, else a button that sends a new code.
class PreferencesContactInformationIdentityTableCellView : public TableCellView {
public:
    explicit PreferencesContactInformationIdentityTableCellView(QWidget* parent = nullptr);

    // The delegate is not owned; the pane sets itself when it builds the row.
    void setDelegate(PreferencesContactInformationIdentityTableCellViewDelegate* delegate) { delegate_ = delegate; }
    IdentityModelPtr identity() const { return identity_; }
    void setIdentity(const IdentityModelPtr& identity);
    bool isLastRowInGroup() const { return isLastRowInGroup_; }
    void setIsLastRowInGroup(bool last);
    void didPressReSendButton();

    QLabel* identityLabel() const { return identityLabel_; }
    Button* reSendButton() const { return reSendButton_; }
    QLabel* checkmarkImageView() const { return checkmarkImageView_; }
    View* underlineView() const { return underlineView_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void layOut();

    PreferencesContactInformationIdentityTableCellViewDelegate* delegate_ = nullptr;
    IdentityModelPtr identity_;
    bool isLastRowInGroup_ = false;
    QPointer<QLabel> identityLabel_;
    QPointer<Button> reSendButton_;
    QPointer<QLabel> checkmarkImageView_;
    QPointer<View> underlineView_;
};

// The preferences pane that lists the user's phone numbers and e-mail addresses, adds one
// (a code is sent for it) and leads to the pane where the code is entered.
class PreferencesContactInformationViewController : public ViewController,
                                                    public PreferencesContactInformationTextFieldTableCellViewDelegate,
                                                    public PreferencesContactInformationIdentityTableCellViewDelegate {
public:
    // Used when the user has identities and the field row shows its label; otherwise
    // kTextFieldRowHeightWithoutIdentities applies.
    static constexpr int kTextFieldRowHeight = 154;
    static constexpr int kTextFieldRowHeightWithoutIdentities = 72;
    static constexpr int kIncognitoRowHeight = 580;
    static constexpr int kHeaderRowHeight = 59;
    static constexpr int kIdentityRowHeight = 67;
    static constexpr int kSpacerRowHeight = 11;

    PreferencesContactInformationViewController();
    ~PreferencesContactInformationViewController() override;

    TableView* tableView() const { return tableView_; }
    const std::vector<PreferencesContactInformationObjectValuePtr>& objectValues() const { return objectValues_; }
    // Always the size of objectValues_, which is also what the table model counts.
    int numberOfRows() const { return static_cast<int>(objectValues_.size()); }
    int heightOfRow(int row) const;
    // Rows are never selectable, matching the NoSelection mode set in loadView.
    bool shouldSelectRow(int) const { return false; }
    // The row's view; null for a row out of range.
    QWidget* viewForRow(int row) const;

    void viewWillAppear(bool animated) override;
    void prepareObjectValues();
    void prepareTable();
    void resetTextField();

    void tableCellViewDidAddEmailAddress(PreferencesContactInformationTextFieldTableCellView* cell,
                                         const QString& address) override;
    void tableCellViewDidAddPhoneNumber(PreferencesContactInformationTextFieldTableCellView* cell,
                                        const QString& number) override;
    // The text must already be in the form to sign up: the address as typed, or the phone number
    // in international form.
    void addIdentityString(const QString& text, IdentityType type);
    void tableCellViewReSendIdentityWasPressed(PreferencesContactInformationIdentityTableCellView* cell) override;

protected:
    void loadView() override;

private:
    QWidget* makeViewForRow(int row);
    void pushConfirmation(const IdentityModelPtr& identity);

    QPointer<TableView> tableView_;
    // Actually a RowTableModel parented to tableView_; prepareTable casts it back to reload.
    QAbstractTableModel* rows_ = nullptr;
    // Rebuilt from the current user on every viewWillAppear.
    std::vector<PreferencesContactInformationObjectValuePtr> objectValues_;
};
