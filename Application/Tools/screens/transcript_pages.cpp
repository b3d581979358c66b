// Gallery pages of the transcript: a conversation with a row of every kind, and the empty
// state that asks for a contact.
#include "gallery_pages.h"

#include "Foundation/dispatch_queue.h"
#include "Core/contacts_coordinator.h"
#include "Core/contacts_manager.h"
#include "Core/core_data_manager.h"
#include "Models/contact_model.h"
#include "Models/conversation_model.h"
#include "Models/message_model.h"
#include "UserInterface/ViewControllers/Panes/Transcript/conversation_messages_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Transcript/picture_image_view.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QLinearGradient>
#include <QPainter>
#include <QTemporaryDir>

namespace {

// Each key is a two-character pair repeated 32 times, giving 64 characters. The local user and the
// peer get different keys.
const QString kGalleryUserKey = QStringLiteral("11").repeated(32);
const QString kGalleryPeerKey = QStringLiteral("22").repeated(32);

// Every message belongs to the peer's conversation and is marked read. The sent flag swaps the
// sender and recipient keys, and type and status are stored as passed.
MessageModelPtr galleryMessage(const QDateTime& time, const QString& text, bool sent, std::int64_t type,
                               std::int64_t status)
{
    auto message = MessageModel::model();
    message->setStringValue(text);
    message->setTimestamp(time);
    message->setConversationKey(kGalleryPeerKey);
    message->setFromKey(sent ? kGalleryUserKey : kGalleryPeerKey);
    message->setToKey(sent ? kGalleryPeerKey : kGalleryUserKey);
    message->setType(type);
    message->setStatus(status);
    message->setHasBeenRead(true);
    return message;
}

// Paints a 650 by 325 gradient with three filled ellipses. This matches the image size given to
// the picture message, so the loaded image fills its frame.
QImage samplePicture()
{
    QImage image(650, 325, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient sky(0, 0, 0, 325);
    sky.setColorAt(0, QColor(0x8E, 0xC9, 0xF0));
    sky.setColorAt(1, QColor(0xE6, 0xF4, 0xFB));
    painter.fillRect(image.rect(), sky);
    painter.setBrush(QColor(0x77, 0xBE, 0x36));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QPointF(200, 420), 320, 190);
    painter.setBrush(QColor(0x44, 0x75, 0x3B));
    painter.drawEllipse(QPointF(520, 440), 280, 170);
    painter.setBrush(QColor(0xFF, 0xD4, 0x4F));
    painter.drawEllipse(QPointF(540, 80), 40, 40);
    return image;
}

// Pumps events until done() is true or the deadline passes. A predicate that never becomes true
// makes it a fixed wait.
void settle(const std::function<bool()>& done, qint64 deadlineMs = 5000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < deadlineMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

QPixmap transcriptRows()
{
    // Tells MessageModel which key is the local user's, so messages from kGalleryUserKey count as
    // sent by this user.
    MessageModel::setLocalUserPublicKeySource([] { return std::optional<QString>(kGalleryUserKey); });
    // Every image request, whatever its spec, is answered with the sample picture on the main
    // thread a little later.
    PictureImageView::setImageLoader([](const QString&, std::function<void(const QImage&)> handler) {
        runOnMain([handler] { handler(samplePicture()); });
    });
    auto contact = ContactModel::modelForPublicKey(std::optional<QString>(kGalleryPeerKey));
    contact->setNickname(QStringLiteral("Ada Lovelace"));

    // Built from the current date at 09:41, so "today" and "yesterday" follow the day the gallery
    // is run.
    const QDateTime today = QDateTime(QDate::currentDate(), QTime(9, 41));
    const QDateTime yesterday = today.addDays(-1);
    QList<MessageModelPtr> messages;
    // Six messages: three text messages from yesterday in three statuses, then three messages of
    // type 1 from today.
    messages << galleryMessage(yesterday, QStringLiteral("Are we still on for tomorrow?"), false, 0, 3)
             << galleryMessage(yesterday.addSecs(60), QStringLiteral("Yes! Ten o'clock at the station."), true, 0, 1)
             << galleryMessage(yesterday.addSecs(120), QStringLiteral("This one never left the building."), true, 0, 2)
             << galleryMessage(today, QStringLiteral("04:12"), true, 1, 1)
             << galleryMessage(today.addSecs(60), QString(), false, 1, 2)
             << galleryMessage(today.addSecs(120), QString(), true, 1, 2);
    auto picture = galleryMessage(today.addSecs(180), QStringLiteral("The view from the hill"), false, 0, 3);
    // The image spec and size are set on the message itself; the loader above ignores the spec.
    picture->setImageSpec(QStringLiteral("picture,key,1024"));
    picture->setImageSize(QSizeF(650, 325));
    messages << picture;
    auto unviewed = galleryMessage(today.addSecs(240), QStringLiteral("A secret"), false, 0, 3);
    // Three messages get a 25-second timeout: one received and not viewed, one received with a
    // viewed value of 6, and one sent.
    unviewed->setTimeout(25);
    auto counting = galleryMessage(today.addSecs(300), QStringLiteral("Read me quickly"), false, 0, 3);
    counting->setTimeout(25);
    counting->setWhisperViewed(6);
    auto sentWhisper = galleryMessage(today.addSecs(360), QStringLiteral("Gone in 25 seconds"), true, 0, 1);
    sentWhisper->setTimeout(25);
    messages << unviewed << counting << sentWhisper;

    auto conversation = ConversationModel::modelWithConversationKey(kGalleryPeerKey);
    conversation->addStoredMessages(messages);

    ConversationMessagesViewController controller;
    controller.view()->resize(720, 1040);
    controller.updateUsingContact(contact, conversation);
    // Waits until the adapter exists, reports ready and gives more than one row.
    settle([&] {
        auto adapter = controller.objectValuesAdapter();
        return adapter && adapter->isReady() && controller.numberOfRows() > 1;
    });
    controller.view()->show();
    // The predicate is always false, so this simply pumps events for 300 ms, giving the picture
    // answers queued with runOnMain time to arrive before the reload.
    settle([] { return false; }, 300);
    controller.reloadData();
    controller.scrollToLatestMessage();
    const QPixmap screen = captureWidget(*controller.view());
    // Clears the adapters and the image loader after the capture, so later pages neither share
    // these adapters nor get the sample picture.
    ConversationMessagesObjectValueAdapter::forgetAll();
    PictureImageView::setImageLoader({});
    return screen;
}

QPixmap transcriptEmpty()
{
    // No contact or conversation is given, so the capture shows the controller's empty state.
    ConversationMessagesViewController controller;
    controller.view()->resize(720, 480);
    return captureWidget(*controller.view());
}

// With a contact in the list but none chosen, the label asks the user to pick one.
QPixmap transcriptPickAContact()
{
    // The temporary folder outlives both the store and the controller created below.
    QTemporaryDir folder;
    auto store = std::make_shared<CoreDataManager>(folder.filePath(QString::fromLatin1(kStoreFileName)));
    auto contacts = ContactsManager::make(std::make_shared<ContactsCoordinator>(store));
    ContactsManager::replaceSharedManager(contacts);
    auto friendly = ContactModel::modelForPublicKey(std::optional<QString>(QStringLiteral("33").repeated(32)));
    friendly->setNickname(QStringLiteral("Grace"));
    bool added = false;
    // The callback only records that it ran. settle then waits up to 5 seconds for it, and the
    // page is captured even if it never runs.
    contacts->addContact(friendly, [&](const ContactModelPtr&, const OptionalError&) { added = true; }, false);
    settle([&] { return added; });
    QPixmap screen;
    {
        ConversationMessagesViewController controller;
        controller.view()->resize(720, 480);
        screen = captureWidget(*controller.view());
    }
    ContactsManager::replaceSharedManager(nullptr);
    return screen;
}

std::vector<GalleryPage> transcriptPages()
{
    // Page names here use underscores, unlike the other gallery pages.
    return {{QStringLiteral("transcript_rows"), &transcriptRows},
            {QStringLiteral("transcript_empty"), &transcriptEmpty},
            {QStringLiteral("transcript_pick_a_contact"), &transcriptPickAContact}};
}

}  // namespace

// Registers these pages under "transcript".
static const GalleryRegistration registration("transcript", &transcriptPages);
