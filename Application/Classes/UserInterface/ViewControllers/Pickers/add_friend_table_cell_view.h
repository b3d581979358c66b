#pragma once

#include "UserInterface/Base/table_view.h"
#include "UserInterface/Controls/avatar_image_view.h"
#include "UserInterface/ViewControllers/Pickers/google_contact_object_value.h"

#include <QLabel>
#include <QPixmap>
#include <QPointer>

// The row of the friend lists: photo, name and a tick. A click on the cell itself toggles
// its row's tick; a host whose table takes the clicks makes the cell transparent to the
// mouse and handles them as its table's action.
class AddFriendTableCellView : public TableCellView {
public:
    static constexpr const char kIdentifier[] = "AddFriendTableCellView";
    static constexpr int kRowHeight = 60;

    explicit AddFriendTableCellView(QWidget* parent = nullptr);

    GoogleContactObjectValuePtr objectValue() const { return objectValue_; }
    // Keeps the value and shows its contact, its image and its tick.
    void setObjectValue(GoogleContactObjectValuePtr objectValue);

    GoogleContactPtr contact() const { return contact_; }
    void setContact(GoogleContactPtr contact);
    void setImage(const QPixmap& image);
    // Shows the tick or hides it.
    void setSelection(bool selection);

    // "blank-avatar", loaded on first use.
    static QPixmap defaultAvatar();

    QLabel* nameField() const { return nameField_; }
    AvatarImageView* avatarImageView() const { return avatarImageView_; }
    QLabel* checkmarkIcon() const { return checkmarkIcon_; }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void layOut();

    GoogleContactObjectValuePtr objectValue_;
    GoogleContactPtr contact_;
    QPointer<QLabel> nameField_;
    QPointer<AvatarImageView> avatarImageView_;
    QPointer<QLabel> checkmarkIcon_;
};
