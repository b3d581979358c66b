#pragma once

#include "UserInterface/Base/table_view.h"
#include "UserInterface/Controls/avatar_image_view.h"
#include "UserInterface/ViewControllers/Pickers/google_contact_object_value.h"

#include <QLabel>
#include <QPixmap>
#include <QPointer>

#include <functional>

// One identity of the picked contact in the identity selection: name, the identity without
// its kind, the photo, and either a check mark (the identity has a key: it is added) or the
// invite label with a check box (no key: it is summoned).
class SelectIdentityTableCellView : public TableCellView {
public:
    static constexpr int kRowHeight = 60;

    explicit SelectIdentityTableCellView(QWidget* parent = nullptr);

    GoogleContactObjectValuePtr objectValue() const { return objectValue_; }
    // Applies the value's contact, image, selection, identity and key, in this order.
    void setObjectValue(const GoogleContactObjectValuePtr& objectValue);
    void setContact(const GoogleContactPtr& contact);
    GoogleContactPtr contact() const { return contact_; }
    void setImage(const QPixmap& image);
    void setIdentity(const QString& identity);
    void setPublicKey(const QString& publicKey);
    QString publicKey() const { return publicKey_; }
    bool selection() const { return selection_; }
    void setSelection(bool selection);
    // The highlight of the table never changes the row's colours.
    void setBackgroundStyle(int) {}

    // A click on the row; without a handler the row toggles its own value.
    void setClickHandler(std::function<void()> handler) { clickHandler_ = std::move(handler); }

    static QPixmap defaultAvatar();

    QLabel* nameField() const { return nameField_; }
    QLabel* identifierField() const { return identifierField_; }
    AvatarImageView* avatarImageView() const { return avatarImageView_; }
    // Null once removed from a row that has a key.
    QLabel* inviteLabel() const { return inviteLabel_; }
    QLabel* acceptIcon() const { return acceptIcon_; }
    // Null once removed from a row without a key.
    QLabel* checkmarkIcon() const { return checkmarkIcon_; }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void layOut();
    void showSelection();

    GoogleContactObjectValuePtr objectValue_;
    GoogleContactPtr contact_;
    QString publicKey_;
    bool selection_ = false;
    std::function<void()> clickHandler_;
    QPointer<QLabel> nameField_;
    QPointer<QLabel> identifierField_;
    QPointer<AvatarImageView> avatarImageView_;
    QPointer<QLabel> inviteLabel_;
    QPointer<QLabel> checkmarkIcon_;
    QPointer<QLabel> acceptIcon_;
};
