#pragma once

#include "Foundation/notification_center.h"
#include "UserInterface/Base/table_view.h"
#include "UserInterface/ViewControllers/Panes/RecentConversations/recent_conversations_object_value.h"

#include <QString>

#include <memory>

class AvatarImageView;
class BadgeView;
class QLabel;

// The cell of a recent conversation: the contact's picture and name, an excerpt (the latest
// message, or the message a search found) and the unread badge, which follows the
// conversation's unread count. A grey line separates it from the next row. Main thread.
class RecentConversationTableCellView : public TableCellView {
public:
    static constexpr const char kIdentifier[] = "ConversationCell";
    static constexpr int kHeight = 72;
    static constexpr int kAvatarSize = 44;
    static constexpr const char kSelectedColor[] = "#D2D2D2";

    explicit RecentConversationTableCellView(QWidget* parent = nullptr);
    ~RecentConversationTableCellView() override;

    RecentConversationsObjectValuePtr objectValue() const { return objectValue_; }
    void setObjectValue(const RecentConversationsObjectValuePtr& objectValue);
    // The conversation whose unread count the cell follows.
    ConversationModelPtr observedConversation() const { return observedConversation_; }
    void updateExcerptAndBadge();
    // The excerpt as a whole; the label shows it cut to its width.
    QString excerpt() const { return excerpt_; }

    // Grey while the row is selected, else white.
    void setRowSelected(bool selected);
    bool isRowSelected() const { return rowSelected_; }

    QLabel* nameLabel() const { return nameLabel_; }
    QLabel* conversationExcerptLabel() const { return conversationExcerptLabel_; }
    AvatarImageView* avatarImageView() const { return avatarImageView_; }
    BadgeView* badgeView() const { return badgeView_; }
    QWidget* container() const { return container_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void observeConversation(const ConversationModelPtr& conversation);
    void updateAvatarImage(const ContactModelPtr& contact);
    void layoutSubviews();

    RecentConversationsObjectValuePtr objectValue_;
    ConversationModelPtr observedConversation_;
    ScopedNotificationObserver unreadObserver_;
    QString excerpt_;
    bool rowSelected_ = false;

    QWidget* container_;
    AvatarImageView* avatarImageView_;
    QLabel* nameLabel_;
    QLabel* conversationExcerptLabel_;
    BadgeView* badgeView_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
