#pragma once

#include "UserInterface/Controls/Buttons/button.h"
#include "Foundation/notification_center.h"
#include "Models/contact_model.h"
#include "UserInterface/Base/view_controller.h"
#include "UserInterface/ViewControllers/Panes/Conversation/placeholder_text_view.h"

#include <QLabel>
#include <QPointer>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

// The compose box: the text view with its placeholder, the send button and the hint shown
// when the text reached the longest message that can be sent. Return sends the text; with
// Shift it goes as a whisper with a 25 s time-out. The box asks the conversation pane for
// the height of its text (44 to 114). Main thread.
class MessageViewController : public ViewController {
public:
    static constexpr double MinimumHeight = 44.0;
    static constexpr double MaximumHeight = 114.0;
    static constexpr std::int64_t WhisperTimeout = 25;

    // What sending goes through; tests put their own in place.
    struct Hooks {
        // Sends through the conversation service; the shared one when unset.
        std::function<void(const QString& text, std::int64_t whisperTimeout, const ContactModelPtr& contact)> send;
        // The modifiers of the input event being handled (a click on the send button).
        std::function<Qt::KeyboardModifiers()> keyboardModifiers;
        // The most UTF-8 bytes a message may have; from the local user's SIP name when unset.
        std::function<std::size_t()> maximumTextBytes;
    };

    MessageViewController();
    explicit MessageViewController(Hooks hooks);
    ~MessageViewController() override;

    ContactModelPtr contact() const { return contact_; }
    PlaceholderTextView* textView() const { return textView_.data(); }
    Button* sendButton() const { return sendButton_.data(); }
    // Shown while the text is at the longest message that can be sent and more was refused.
    QLabel* lengthHintLabel() const { return lengthHintLabel_.data(); }

    void updateUsingContact(const ContactModelPtr& contact);
    bool canSendMessage() const;
    void didPressSendButton();
    // A whisper when the modifiers hold Shift.
    void sendMessageInTextView(Qt::KeyboardModifiers modifiers);
    void resetTextView();
    // The text view's delegate call for an editing command ("insertNewline:" for Return)
    // with the modifiers of the key event that gave it; true when handled here.
    bool doCommandBySelector(const QString& selector, Qt::KeyboardModifiers modifiers);
    void textDidChange();
    // The height the text needs, kept between 44 and 114.
    double calculateNewComposeViewHeightAndPostNotification();
    std::size_t maximumTextBytes() const;

protected:
    void loadView() override;

private:
    void onContentsChange(int position, int charsRemoved, int charsAdded);
    // Takes back what the last edit added beyond the longest message; true when it did.
    bool trimToMaximumLength();

    Hooks hooks_;
    ContactModelPtr contact_;
    QPointer<PlaceholderTextView> textView_;
    QPointer<Button> sendButton_;
    QPointer<QLabel> lengthHintLabel_;
    bool trimming_ = false;
    // The characters the last edit added, [first, end).
    std::pair<int, int> addedRange_{0, 0};
    std::vector<ScopedNotificationObserver> observers_;
};
