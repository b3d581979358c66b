#pragma once

#include "Models/contact.h"
#include "Models/message.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// A failed statement inside a store transaction: SQLite's extended result code and its
// message. The store catches it, rolls the transaction back and reports it as the
// operation's error.
class StoreFailure : public std::runtime_error {
public:
    StoreFailure(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

// The store's counts of Contact rows for the usage statistics.
struct ContactCounts {
    std::int64_t contactsCount = 0;           // rows with a public key
    std::int64_t contactsWithPhotoCount = 0;  // rows with a Google photo entity tag
    std::int64_t verifiedContactsCount = 0;   // rows with an identity (an empty one counts)
    std::int64_t pendingContactsCount = 0;    // rows with a pending invitation
};

enum class ContactFilter {
    All,
    PendingInvitation,
    NoPendingInvitation,
    // Public key or nickname contains the search text, case-sensitively and literally.
    SearchKey,
};

// One stored conversation: its key, how many messages it has and how many are read, and
// the time of its newest message.
struct ConversationSummary {
    QString conversationKey;
    std::int64_t messageCount = 0;
    std::int64_t readMessageCount = 0;
    QDateTime latestMessage;
};

// Prepared statements of one connection, kept for its life.
class StatementCache {
public:
    explicit StatementCache(sqlite3* db) : db_(db) {}
    ~StatementCache();
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;

    // The statement of the text, reset and with no bindings; throws StoreFailure.
    sqlite3_stmt* statement(const char* sql);
    sqlite3* db() const { return db_; }

private:
    sqlite3* db_;
    std::map<std::string, sqlite3_stmt*> statements_;
};

// The entity operations of one store transaction. Lives only inside the block that the
// store runs on its thread; every operation throws StoreFailure when SQLite fails, which
// rolls the whole transaction back. Every value is bound, never spliced into the SQL.
class StoreTransaction {
public:
    explicit StoreTransaction(StatementCache& statements) : statements_(statements) {}

    // Contacts, in the order they were stored.
    std::vector<ContactEntity> fetchContacts(ContactFilter filter = ContactFilter::All, const QString& searchKey = {});
    // The rows whose public key is one of the keys.
    std::vector<ContactEntity> contactsWithPublicKeys(const QStringList& publicKeys);
    // The placeholder rows (no public key) whose identity is one of the texts.
    std::vector<ContactEntity> placeholderContactsWithIdentities(const QStringList& identities);
    std::int64_t insertContact(const Contact& contact);
    void updateContact(std::int64_t rowID, const Contact& contact);
    void deleteContact(std::int64_t rowID);
    ContactCounts countContacts();

    void insertMessage(const Message& message);
    // Writes every attribute of the row of the message's id; false when there is none.
    bool updateMessage(const Message& message);
    bool deleteMessage(const QString& id);
    std::optional<Message> messageWithID(const QString& id);
    // A conversation's messages, newest timestamp first, at most limit after offset.
    std::vector<Message> fetchMessages(const QString& conversationKey, std::int64_t limit, std::int64_t offset);
    std::vector<Message> messagesWithStatus(std::int64_t status);
    // Moves every message of the old key to the new key: conversationKey, and toKey or
    // else fromKey where it held the old key. Returns the number of rows changed.
    std::int64_t moveMessages(const QString& oldKey, const QString& newKey);
    // A conversation's messages with from >= timestamp >= to, newest first.
    std::vector<Message> fetchMessages(const QString& conversationKey, const QDateTime& from, const QDateTime& to);
    std::vector<Message> unreadMessages(const QString& conversationKey);
    // Every conversation key with its counts, in key order.
    std::vector<ConversationSummary> conversationSummaries();
    // The newest message of every conversation (all of them on a tie).
    std::vector<Message> latestMessages();
    // Text messages whose folded text contains the folded search text: the newest of each
    // conversation, conversation keys descending.
    std::vector<Message> searchTextMessages(const QString& foldedSearchText);
    // Returns how many rows went.
    std::int64_t deleteAllMessages();
    // Returns how many rows went, and how many of them were unread.
    std::pair<std::int64_t, std::int64_t> deleteMessages(const QString& conversationKey);
    // Status 0 becomes 2 everywhere; returns how many rows changed.
    std::int64_t failSendingMessages();

private:
    std::vector<ContactEntity> contactsWhereIn(const char* sqlPrefix, const QStringList& values);

    StatementCache& statements_;
};
