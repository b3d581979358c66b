#pragma once

#include "UserInterface/Base/table_view.h"
#include "UserInterface/ViewControllers/Panes/Transcript/conversation_messages_object_value.h"

#include <QLabel>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QTextDocument>

#include <chrono>
#include <functional>
#include <memory>

class AvatarImageView;
class BubbleView;
class PictureImageView;
class Timer;

// Sets a label's text colour ("#RRGGBB").
void setTextColor(QLabel* label, const QString& hex);

// The transcript view; the bubble asks nothing of it.
class MessageBubbleTableCellViewDelegate {
public:
    virtual ~MessageBubbleTableCellViewDelegate() = default;
};

// Where whisper countdowns get their seconds from: a repeating timer on the main thread.
// Tests put in a clock they advance themselves.
class WhisperCountdownClock {
public:
    virtual ~WhisperCountdownClock() = default;
    virtual std::shared_ptr<Timer> scheduleRepeatingTimer(std::chrono::milliseconds interval,
                                                          std::function<void()> tick) = 0;

    static std::shared_ptr<WhisperCountdownClock> sharedClock();
    static void replaceSharedClock(std::shared_ptr<WhisperCountdownClock> clock);
};

// The cell of every message row: sent, received, failed, picture, completed and missed
// calls, and whispers, which count down once activated and then leave their conversation.
// Peer text is shown as plain text.
class MessageBubbleTableCellView : public TableCellView {
public:
    // Layout of the cell, kept in one place; the row heights of the transcript assume them.
    static constexpr int kAvatarSize = 32;
    static constexpr int kAvatarInset = 16;
    static constexpr int kBubbleInset = 64;
    static constexpr int kBubblePadding = 12;
    static constexpr int kArrowWidth = 8;
    static constexpr int kPictureWidth = 325;
    static constexpr int kMinimumLabelWidth = 100;

    // A cell for a cell identifier ("SentMessageCell", ...); the identifier is its object name.
    explicit MessageBubbleTableCellView(const QString& identifier, QWidget* parent = nullptr);
    ~MessageBubbleTableCellView() override;

    // The text a row shows (and the transcript measures).
    static QString messageStringForObjectValue(const ConversationMessagesObjectValuePtr& objectValue);
    // The size a picture is shown at: its own, or the failed-photo image's when it has none.
    static QSizeF displayedImageSizeForMessage(const MessageModelPtr& message);
    // The height of the message text drawn at a width, as the cell draws it.
    static double messageTextHeight(const QString& text, double width);
    // The width the message label takes for a row at a wrapping width.
    static int messageLabelWidthForObjectValue(const ConversationMessagesObjectValuePtr& objectValue, int maximumWidth);

    QString identifier() const { return identifier_; }
    // The own identifier may be set to a whisper's id, so the view is never given to another row.
    void setIdentifier(const QString& identifier) { identifier_ = identifier; }
    MessageBubbleTableCellViewDelegate* delegate() const { return delegate_; }
    void setDelegate(MessageBubbleTableCellViewDelegate* delegate) { delegate_ = delegate; }

    // The width the transcript wraps text at (its width minus 220); unset, the cell's own
    // width minus 220. The label never gets wider than the text was measured for.
    void setTextWrapWidth(int width) { textWrapWidth_ = width; }

    // Keeps the row and configures the cell.
    void setObjectValue(const ConversationMessagesObjectValuePtr& objectValue);
    ConversationMessagesObjectValuePtr objectValue() const { return objectValue_; }

    std::int64_t type() const;
    ContactModelPtr contact() const;
    MessageModelPtr message() const;
    bool isLatestMessage() const;

    BubbleView* bubble() const { return bubble_; }
    AvatarImageView* avatarImageView() const { return avatarImageView_; }
    PictureImageView* pictureImageView() const { return pictureImageView_; }
    QLabel* messageLabel() const { return messageLabel_; }
    QLabel* callTimeLabel() const { return callTimeLabel_; }
    QLabel* timestampLabel() const { return timestampLabel_; }
    int messageLabelWidth() const { return messageLabelWidth_; }
    QSize pictureImageSize() const { return pictureImageSize_; }

    // Refreshes the time stamp, the failure text or the whisper countdown.
    void updateTimestamp();

    void whisperActivate();
    // One second of a whisper's countdown (the name is the system's).
    void whipserCountDownTick();
    // What a click on the bubble does, for the keyboard: a failed message that can go again
    // is sent again, a whisper not yet opened opens. True when it did either.
    bool press();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void prepareCell();
    // A received whisper not yet opened keeps its text hidden and says how to open it.
    bool showsUnopenedWhisper() const;
    // A whisper whose countdown has not started.
    bool waitsToBeOpened() const;
    bool sendAgain();
    void showWhisperHint();
    void layoutSubviews();
    int maximumLabelWidth() const;

    QString identifier_;
    MessageBubbleTableCellViewDelegate* delegate_ = nullptr;
    ConversationMessagesObjectValuePtr objectValue_;
    // Children of the cell, made with it.
    BubbleView* bubble_ = nullptr;
    AvatarImageView* avatarImageView_ = nullptr;
    PictureImageView* pictureImageView_ = nullptr;
    QLabel* messageLabel_ = nullptr;
    QLabel* callTimeLabel_ = nullptr;
    QLabel* timestampLabel_ = nullptr;
    int messageLabelWidth_ = kMinimumLabelWidth;
    int textWrapWidth_ = -1;
    QSize pictureImageSize_;
};

// The date row's cell: one line of text in the middle.
class DateDividerCellView : public TableCellView {
public:
    explicit DateDividerCellView(QWidget* parent = nullptr);
    QLabel* textField() const { return textField_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QLabel* textField_ = nullptr;
};
