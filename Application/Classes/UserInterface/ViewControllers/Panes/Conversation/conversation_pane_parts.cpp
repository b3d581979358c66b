#include "UserInterface/ViewControllers/Panes/Conversation/conversation_pane_parts.h"
#include "UserInterface/ViewControllers/Panes/Conversation/conversation_notification_names.h"

#include "Core/Foundation/notification_names.h"
#include "Core/contacts_manager.h"
#include "Models/conversation_model.h"
#include "UserInterface/Base/plain_text.h"
#include "UserInterface/Base/view.h"
#include "UserInterface/Base/view_controller.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <vector>

// Stand-ins until the transcript, the call screen, the rating pane and the call button are
// plugged in: each has the outlet's name and does the least the conversation pane relies on.
namespace {

class PlaceholderPane : public ViewController {
public:
    PlaceholderPane(QString name, QString title) : name_(std::move(name)), title_(std::move(title))
    {
        setObjectName(name_);
    }

protected:
    void loadView() override
    {
        auto* view = new View();
        view->setObjectName(name_);
        view->setBackgroundColor(QColor(QStringLiteral("#EBEBEB")));
        auto* layout = new QVBoxLayout(view);
        QLabel* label = plainLabel(name_ + QStringLiteral("Title"), title_, view);
        label->setAlignment(Qt::AlignCenter);
        layout->addWidget(label);
        setView(view);
    }

private:
    QString name_;
    QString title_;
};

// Follows the selection as the transcript does, so the pane sees the open conversation.
class PlaceholderTranscript : public PlaceholderPane {
public:
    PlaceholderTranscript() : PlaceholderPane(QStringLiteral("conversationMessagesViewController"), QStringLiteral("Transcript"))
    {
        NotificationCenter& center = NotificationCenter::defaultCenter();
        observers_.emplace_back(
            center, center.addObserver(QString::fromLatin1(kDidSelectContactFromList), {}, NotificationDelivery::PostingThread,
                                       [this](const Notification& n) {
                                           contact_ = n.userInfo.value(QString::fromLatin1(ContactListNotificationSelectedContactKey))
                                                          .value<ContactModelPtr>();
                                       }));
        observers_.emplace_back(
            center, center.addObserver(QString::fromLatin1(ConversationPaneNotifications::kDidSelectConversationFromList), {},
                                       NotificationDelivery::PostingThread, [this](const Notification& n) {
                                           const auto conversation =
                                               n.userInfo.value(QString::fromLatin1(ConversationPaneNotifications::ConversationListNotificationSelectedConversationKey))
                                                   .value<ConversationModelPtr>();
                                           contact_ = conversation ? ContactsManager::contactForPublicKey(conversation->conversationKey())
                                                                   : nullptr;
                                       }));
    }
    ContactModelPtr contact() const { return contact_; }

private:
    ContactModelPtr contact_;
    std::vector<ScopedNotificationObserver> observers_;
};

class PlaceholderCallScreen : public PlaceholderPane {
public:
    PlaceholderCallScreen() : PlaceholderPane(QStringLiteral("voiceChatViewController"), QStringLiteral("Call")) {}
    ContactModelPtr contact;
};

}  // namespace

namespace ConversationPaneParts {

Factories standardFactories()
{
    Factories parts;
    parts.makeTranscript = [] {
        auto transcript = std::make_shared<PlaceholderTranscript>();
        std::weak_ptr<PlaceholderTranscript> weak = transcript;
        return Transcript{transcript, [weak]() -> ContactModelPtr {
                              auto strong = weak.lock();
                              return strong ? strong->contact() : nullptr;
                          }};
    };
    parts.makeCallScreen = [] {
        auto screen = std::make_shared<PlaceholderCallScreen>();
        std::weak_ptr<PlaceholderCallScreen> weak = screen;
        return CallScreen{screen,
                          [weak](const ContactModelPtr& contact) {
                              if (auto strong = weak.lock()) strong->contact = contact;
                          },
                          [] {}};
    };
    parts.makeRateCall = [](const VoiceCallSessionPtr&) -> std::shared_ptr<ViewController> {
        return std::make_shared<PlaceholderPane>(QStringLiteral("rateCallViewController"), QStringLiteral("Rate call"));
    };
    parts.makeCallButton = [](QWidget* parent) {
        auto* button = new QPushButton(parent);
        button->setObjectName(QStringLiteral("voiceCallButton"));
        button->setCheckable(true);
        button->setFixedSize(32, 32);
        auto status = std::make_shared<int>(0);
        CallButton part;
        part.button = button;
        part.status = [status] { return *status; };
        part.setStatus = [status, button = QPointer<QPushButton>(button)](int value) {
            *status = value;
            if (!button) return;
            button->setChecked(value == 3);
            button->setEnabled(value == 2 || value == 3);
            button->setHidden(value == 0);
        };
        part.setStatus(0);
        return part;
    };
    return parts;
}

}  // namespace ConversationPaneParts
