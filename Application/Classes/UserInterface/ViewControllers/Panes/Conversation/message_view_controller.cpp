#include "UserInterface/ViewControllers/Panes/Conversation/message_view_controller.h"
#include "Foundation/notification_names.h"

#include "UserInterface/Controls/Buttons/button.h"
#include "Foundation/notification_names.h"
#include "Core/contacts_manager.h"
#include "Core/conversations_manager.h"
#include "Core/message_text_limit.h"
#include "Core/user_manager.h"
#include "Models/conversation_model.h"
#include "Models/user_model.h"
#include "UserInterface/Base/fonts.h"
#include "Foundation/language_manager.h"
#include "UserInterface/Base/localize.h"
#include "UserInterface/Base/plain_text.h"
#include "UserInterface/ViewControllers/Panes/Conversation/compose_message_view.h"
#include "UserInterface/ViewControllers/Panes/Conversation/placeholder_text_view.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollBar>
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>

namespace {

// The compose box's layout: the green line on top, the text view, the send button.
constexpr int TextFontSize = 12;
constexpr int HintFontSize = 11;
constexpr int Margin = 8;
// Under the green band at the top; the text's own margin adds 2 on each side.
constexpr int TopMargin = 2;
constexpr int BottomMargin = 0;
constexpr int DocumentMargin = 2;
constexpr int MinimumTextHeight = 20;
constexpr int SendButtonWidth = 80;
constexpr int SendButtonHeight = 30;

std::size_t utf8Size(const QString& text)
{
    return static_cast<std::size_t>(text.toUtf8().size());
}

}  // namespace

MessageViewController::MessageViewController() : MessageViewController(Hooks{}) {}

MessageViewController::MessageViewController(Hooks hooks) : hooks_(std::move(hooks))
{
    setObjectName(QStringLiteral("composeMessageViewController"));
    if (!hooks_.send) {
        hooks_.send = [](const QString& text, std::int64_t whisperTimeout, const ContactModelPtr& contact) {
            ConversationsManager::sharedManager()->sendMessageString(text, whisperTimeout, contact, {});
        };
    }
    // As of the click being handled, not the keyboard's state now: a lagging program must not
    // read a Shift that was let go after the click.
    if (!hooks_.keyboardModifiers) hooks_.keyboardModifiers = [] { return QGuiApplication::keyboardModifiers(); };
    if (!hooks_.maximumTextBytes) {
        // The name the conversation service sends under; measured again only when it changes.
        hooks_.maximumTextBytes = [name = std::make_shared<QString>(), bytes = std::make_shared<std::size_t>(0)] {
            const auto user = UserManager::sharedManager()->user();
            const QString current = user ? user->stringValue() : QString();
            if (*bytes == 0 || current != *name) {
                *name = current;
                *bytes = maximumMessageTextBytes(current);
            }
            return *bytes;
        };
    }
}

MessageViewController::~MessageViewController()
{
    observers_.clear();
}

void MessageViewController::loadView()
{
    auto* view = new ComposeMessageView();
    view->setObjectName(QStringLiteral("composeMessageView"));
    auto* layout = new QHBoxLayout(view);
    layout->setContentsMargins(Margin, TopMargin, Margin, BottomMargin);
    layout->setSpacing(Margin);

    auto* column = new QVBoxLayout();
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* text = new PlaceholderTextView(view);
    text->setObjectName(QStringLiteral("textView"));
    text->setFrameShape(QFrame::NoFrame);
    // The scroll view draws no background of its own: the box's white shows through.
    text->viewport()->setAutoFillBackground(false);
    text->setAutoFillBackground(false);
    text->setStyleSheet(QStringLiteral("QTextEdit { background: transparent; }"));
    text->setFont(applicationFont(QStringLiteral("OpenSans"), TextFontSize));
    text->document()->setDefaultFont(text->font());
    text->document()->setDocumentMargin(DocumentMargin);
    text->setPlainText(QString());
    text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The box may be as low as one line (and the hint); the view's own minimum would hold it higher.
    text->setMinimumHeight(MinimumTextHeight);
    text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    text->doCommandBySelector = [this](const QString& selector, Qt::KeyboardModifiers modifiers) {
        return doCommandBySelector(selector, modifiers);
    };
    // Until a contact is chosen there is no one to write to.
    text->setFocusPolicy(Qt::NoFocus);
    column->addWidget(text, 1);
    textView_ = text;

    QLabel* hint = plainLabel(QStringLiteral("lengthHintLabel"), QString(), view);
    localizeWithString(hint, QStringLiteral("CHAT_MESSAGE_TOO_LONG"));
    hint->setFont(applicationFont(QStringLiteral("OpenSans-Italic"), HintFontSize));
    QPalette palette = hint->palette();
    palette.setColor(QPalette::WindowText, QColor(QStringLiteral("#D0021B")));
    hint->setPalette(palette);
    hint->setHidden(true);
    column->addWidget(hint);
    lengthHintLabel_ = hint;
    layout->addLayout(column, 1);

    auto* send = new Button(view);
    send->setObjectName(QStringLiteral("sendButton"));
    send->setButtonStyle(0);
    localizeWithString(send, QStringLiteral("CHAT_SEND"));
    send->setFixedSize(SendButtonWidth, SendButtonHeight);
    send->setEnabled(false);
    layout->addWidget(send, 0, Qt::AlignVCenter);
    QObject::connect(send, &QAbstractButton::clicked, this, [this] { didPressSendButton(); });
    sendButton_ = send;

    QObject::connect(text->document(), &QTextDocument::contentsChange, this,
                     [this](int position, int removed, int added) { onContentsChange(position, removed, added); });
    QObject::connect(text, &QTextEdit::textChanged, this, [this] {
        if (trimming_) return;
        trimToMaximumLength();
        textDidChange();
    });
    setView(view);

    NotificationCenter& center = NotificationCenter::defaultCenter();
    observers_.emplace_back(
        center, center.addObserver(QString::fromLatin1(kDidSelectContactFromList), {}, NotificationDelivery::PostingThread,
                                   [this](const Notification& n) {
                                       updateUsingContact(n.userInfo.value(QString::fromLatin1(ContactListNotificationSelectedContactKey))
                                                              .value<ContactModelPtr>());
                                   }));
    observers_.emplace_back(
        center, center.addObserver(QString::fromLatin1(kDidSelectConversationFromList), {}, NotificationDelivery::PostingThread,
                                   [this](const Notification& n) {
                                       const auto conversation =
                                           n.userInfo.value(QString::fromLatin1(ConversationListNotificationSelectedConversationKey))
                                               .value<ConversationModelPtr>();
                                       if (!conversation) return;
                                       if (const auto contact = ContactsManager::contactForPublicKey(conversation->conversationKey()))
                                           updateUsingContact(contact);
                                   }));
}

void MessageViewController::updateUsingContact(const ContactModelPtr& contact)
{
    view();
    contact_ = contact;
    resetTextView();
    if (sendButton_) sendButton_->setEnabled(canSendMessage());
    if (textView_) textView_->setPlaceholderText(LanguageManager::stringForKey(QStringLiteral("CHAT_SEND_MESSAGE")));
    // Without a contact the box takes no focus, so Tab passes it by.
    if (textView_ && textView_->isEditable()) textView_->setFocusPolicy(contact ? Qt::StrongFocus : Qt::NoFocus);
    // A conversation that opens is for typing into.
    if (contact && textView_ && textView_->focusPolicy() != Qt::NoFocus) textView_->setFocus(Qt::OtherFocusReason);
}

bool MessageViewController::canSendMessage() const
{
    return textView_ && !textView_->toPlainText().isEmpty() && contact_ && contact_->publicKey().has_value();
}

void MessageViewController::didPressSendButton()
{
    sendMessageInTextView(hooks_.keyboardModifiers());
}

void MessageViewController::sendMessageInTextView(Qt::KeyboardModifiers modifiers)
{
    if (!canSendMessage()) return;
    const bool shift = modifiers.testFlag(Qt::ShiftModifier);
    hooks_.send(textView_->toPlainText(), shift ? WhisperTimeout : 0, contact_);
    resetTextView();
}

void MessageViewController::resetTextView()
{
    if (!textView_) return;
    trimming_ = true;
    textView_->clear();
    trimming_ = false;
    if (lengthHintLabel_) lengthHintLabel_->setHidden(true);
    calculateNewComposeViewHeightAndPostNotification();
}

bool MessageViewController::doCommandBySelector(const QString& selector, Qt::KeyboardModifiers modifiers)
{
    if (selector != QLatin1String("insertNewline:")) return false;
    // The key event's own modifiers: by the time a busy program handles Return, Shift may
    // already be up.
    sendMessageInTextView(modifiers);
    return true;
}

void MessageViewController::textDidChange()
{
    if (sendButton_) sendButton_->setEnabled(canSendMessage());
    calculateNewComposeViewHeightAndPostNotification();
}

// The text as the view lays it out at its width, with the box's margins around it, so that
// the box shows every line it grows for.
double MessageViewController::calculateNewComposeViewHeightAndPostNotification()
{
    if (!textView_) return MinimumHeight;
    QTextDocument* document = textView_->document();
    const double textWidth = textView_->viewport()->width();
    if (textWidth > 0 && document->textWidth() != textWidth) document->setTextWidth(textWidth);
    double height = document->size().height() + TopMargin + BottomMargin;
    if (lengthHintLabel_ && !lengthHintLabel_->isHidden()) height += lengthHintLabel_->sizeHint().height();
    const double wanted = std::clamp(height, MinimumHeight, MaximumHeight);
    UserInfo info;
    info.insert(QString::fromLatin1(ResizeMessageViewWithHeightKey), wanted);
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kResizeComposeMessageView), {}, info);
    textView_->setVerticalScrollBarPolicy(height > MaximumHeight ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    return wanted;
}

std::size_t MessageViewController::maximumTextBytes() const
{
    return hooks_.maximumTextBytes();
}

// Input beyond what one message can carry is taken back out of what was just added, whole
// characters from its end, so a paste keeps what fits and nothing typed earlier is lost.
void MessageViewController::onContentsChange(int position, int, int charsAdded)
{
    if (trimming_) return;
    addedRange_ = {position, position + std::max(charsAdded, 0)};
}

bool MessageViewController::trimToMaximumLength()
{
    const auto [position, addedEnd] = addedRange_;
    addedRange_ = {0, 0};
    if (!textView_) return false;
    const std::size_t limit = maximumTextBytes();
    const QString text = textView_->toPlainText();
    std::size_t size = utf8Size(text);
    if (size <= limit) {
        if (size < limit && lengthHintLabel_) lengthHintLabel_->setHidden(true);
        return false;
    }
    const int begin = std::clamp(position, 0, static_cast<int>(text.size()));
    const int end = std::clamp(addedEnd, begin, static_cast<int>(text.size()));
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.setPosition(end);
    int cut = end;
    while (cut > begin && size > limit) {
        const qsizetype boundary = finder.toPreviousBoundary();
        const int previous = boundary < begin ? begin : static_cast<int>(boundary);
        size -= utf8Size(text.mid(previous, cut - previous));
        cut = previous;
    }
    trimming_ = true;
    QTextCursor cursor(textView_->document());
    cursor.setPosition(cut);
    cursor.setPosition(end, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    textView_->setTextCursor(cursor);
    trimming_ = false;
    if (lengthHintLabel_) lengthHintLabel_->setHidden(false);
    // Still too long without anything just added to take back (a longer user name since):
    // the end of the text goes.
    if (size > limit) {
        addedRange_ = {0, static_cast<int>(textView_->toPlainText().size())};
        trimToMaximumLength();
    }
    return true;
}
