#pragma once

#include "Foundation/notification_center.h"
#include "UserInterface/Base/table_view.h"
#include "UserInterface/ViewControllers/Panes/ContactList/contact_list_object_value.h"

#include <QString>

class AvatarImageView;
class BadgeView;
class ContactListTableCellView;
class QLabel;
class QMenu;
class QPushButton;
class View;

class ContactListTableCellViewDelegate {
public:
    virtual ~ContactListTableCellViewDelegate() = default;
    virtual void cellView(ContactListTableCellView* cell, bool didAcceptInvitation,
                          const ContactListObjectValuePtr& forObjectValue) = 0;
    virtual void deleteContactAndMessages(const QString& identifier) = 0;
};

// The cell of a contact in the contact list: name, identity, picture, the badge of a contact
// without identity, the unread badge, the marker of a contact the user invited, the answer
// buttons of a pending invitation and the "Delete Contact" menu. Main thread.
class ContactListTableCellView : public TableCellView {
public:
    // The three kinds of contact cell share the class; the identifier picks what shows.
    ContactListTableCellView(const QString& identifier, QWidget* parent = nullptr);
    ~ContactListTableCellView() override;

    QString identifier() const { return identifier_; }

    ContactListObjectValuePtr objectValue() const { return objectValue_; }
    void setObjectValue(const ContactListObjectValuePtr& objectValue);
    ConversationModelPtr conversation() const { return conversation_; }

    ContactListTableCellViewDelegate* delegate() const { return delegate_; }
    void setDelegate(ContactListTableCellViewDelegate* delegate) { delegate_ = delegate; }
    bool selectable() const { return selectable_; }
    void setSelectable(bool selectable);
    QString ident() const { return ident_; }
    void setIdent(const QString& ident) { ident_ = ident; }
    // Whether the row is selected in the table; the mark shows only for a selectable cell.
    bool isRowSelected() const { return rowSelected_; }
    void setRowSelected(bool selected);

    // The distance of the name from the cell's top.
    int nameLabelTopConstraint() const { return nameLabelTopConstraint_; }

    // None while the row's contact has a pending invitation; else "Delete Contact".
    QMenu* menuForEvent();
    void deleteContact();
    void didPressAcceptButton();
    void didPressRejectButton();

    void updateNameLabel();
    void updateIdentityLabel();
    void updateAvatarImage();
    void updateIncognitoBadge();
    void updateSentInviteImage();
    void updateExcerptAndBadge();

    // Layout of the prototypes (points).
    static constexpr int kHeight = 35;
    static constexpr int kAvatarSize = 25;
    static constexpr int kNameTopWithIdentity = 5;
    static constexpr int kNameTopIncognito = 14;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void layoutSubviews();
    void updateSelectedView();

    const QString identifier_;
    ContactListObjectValuePtr objectValue_;
    ConversationModelPtr conversation_;
    ScopedNotificationObserver unreadObserver_;
    ContactListTableCellViewDelegate* delegate_ = nullptr;
    bool selectable_ = false;
    bool rowSelected_ = false;
    QString ident_;
    int nameLabelTopConstraint_ = kNameTopWithIdentity;

    QWidget* container_;
    View* selectedView_;
    AvatarImageView* avatarView_;
    QLabel* nameLabel_;
    QLabel* identityLabel_;
    QLabel* incognitoBadge_;
    QLabel* sentInviteView_;
    BadgeView* unreadMessagesBadge_;
    QPushButton* acceptButton_ = nullptr;
    QPushButton* rejectButton_ = nullptr;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The header of a section: its title in small grey capitals.
class ContactListCategoryCellView : public TableCellView {
public:
    explicit ContactListCategoryCellView(QWidget* parent = nullptr);
    void setStringValue(const QString& title);
    QString stringValue() const;

private:
    QLabel* textField_;
};
