/*
 * Runs the store's SQL on one SQLite connection and turns rows into contacts, messages and
 * conversation summaries. Fixed statements are prepared once through StatementCache and reused.
 * Each use wraps a statement in a Bound, which binds parameters and steps rows, then resets the
 * statement and clears its bindings when it leaves scope so the next caller starts clean. Every
 * SQLite error is thrown as StoreFailure. Message writes also store a folded copy of the text in
 * foldedData, which the searches match against, through the MessageSearch index when the text is
 * long enough.
 */
#include "Core/store_transaction.h"

#include "Core/message_search_text.h"

#include <sqlite3.h>

#include <algorithm>
#include <memory>

namespace {

// Bound parameters per IN list, far below SQLite's limit.
constexpr int kKeysPerQuery = 500;

[[noreturn]] void fail(sqlite3* db, int code)
{
    // The connection's extended code is preferred because it is more specific; when it is 0, the
    // code the caller saw is used.
    throw StoreFailure(sqlite3_extended_errcode(db) ? sqlite3_extended_errcode(db) : code, sqlite3_errmsg(db));
}

// Owns no statement: StatementCache finalizes the cached ones, and per-use ones are finalized by
// their own owner.
class Bound {
public:
    explicit Bound(sqlite3_stmt* statement) : statement_(statement) {}
    ~Bound()
    {
        // Resetting ends any unfinished row walk, so returning after a single step still leaves a
        // cached statement ready for its next use.
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }
    Bound(const Bound&) = delete;
    Bound& operator=(const Bound&) = delete;

    Bound& text(int index, const std::optional<QString>& value)
    {
        // An empty optional binds SQL NULL; an empty string binds empty text, which is a different
        // value.
        if (!value)
            check(sqlite3_bind_null(statement_, index));
        else {
            const QByteArray bytes = value->toUtf8();
            // SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed because bytes is
            // destroyed when this block ends.
            check(sqlite3_bind_text(statement_, index, bytes.constData(), static_cast<int>(bytes.size()),
                                    SQLITE_TRANSIENT));
        }
        return *this;
    }
    Bound& integer(int index, std::int64_t value)
    {
        check(sqlite3_bind_int64(statement_, index, value));
        return *this;
    }
    Bound& real(int index, double value)
    {
        check(sqlite3_bind_double(statement_, index, value));
        return *this;
    }
    Bound& date(int index, const QDateTime& value)
    {
        // Stored as milliseconds since the epoch, so 1970-01-01 00:00:01 UTC binds 1000; an
        // invalid date binds NULL.
        if (value.isValid()) return integer(index, value.toMSecsSinceEpoch());
        check(sqlite3_bind_null(statement_, index));
        return *this;
    }

    // True while a row is available.
    bool step()
    {
        const int rc = sqlite3_step(statement_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        // Any other code, such as SQLITE_BUSY or a constraint error, throws, so callers only ever
        // see true or false.
        fail(sqlite3_db_handle(statement_), rc);
    }
    void run()
    {
        while (step()) {
        }
    }

    std::optional<QString> textAt(int column) const
    {
        // Checked first because the column text alone cannot tell NULL from an empty string.
        if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return std::nullopt;
        const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
        // The length is read after the text pointer, the order in which SQLite's byte count
        // matches the UTF-8 text it returned.
        return QString::fromUtf8(bytes, sqlite3_column_bytes(statement_, column));
    }
    std::int64_t integerAt(int column) const { return sqlite3_column_int64(statement_, column); }
    double realAt(int column) const { return sqlite3_column_double(statement_, column); }
    QDateTime dateAt(int column) const
    {
        if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return {};
        // Read back as UTC milliseconds, the inverse of date(); NULL yields an invalid QDateTime.
        return QDateTime::fromMSecsSinceEpoch(integerAt(column), Qt::UTC);
    }

private:
    void check(int rc)
    {
        if (rc != SQLITE_OK) fail(sqlite3_db_handle(statement_), rc);
    }
    sqlite3_stmt* statement_;
};

// The column list shared by every contact SELECT; contactAt reads by these positions, so the two
// must change together.
#define TAVLO_CONTACT_COLUMNS                                                                                 \
    "rowid, googlePhotoLinkETag, googleIdentifier, nickname, publicKey, identity, isBlocked, "                \
    "hasPendingInvitation, wasSentInvitation, didSummonMe, summonedIdentity, isConnected"

// Shared by the message SELECTs and the INSERT. messageAt and bindMessage rely on its order, and
// the searches append max(timestamp) after it.
#define TAVLO_MESSAGE_COLUMNS                                                                                 \
    "id, data, imageSpec, imageWidth, imageHeight, toKey, fromKey, conversationKey, hasBeenRead, status, type, " \
    "timestamp"

// Column indices follow TAVLO_CONTACT_COLUMNS with rowid at 0, and any nonzero integer counts as
// true.
ContactEntity contactAt(const Bound& row)
{
    ContactEntity entity;
    entity.rowID = row.integerAt(0);
    Contact& c = entity.contact;
    c.googlePhotoLinkETag = row.textAt(1);
    c.googleIdentifier = row.textAt(2);
    c.nickname = row.textAt(3);
    c.publicKey = row.textAt(4);
    c.identity = row.textAt(5);
    c.isBlocked = row.integerAt(6) != 0;
    c.hasPendingInvitation = row.integerAt(7) != 0;
    c.wasSentInvitation = row.integerAt(8) != 0;
    c.didSummonMe = row.integerAt(9) != 0;
    c.summonedIdentity = row.textAt(10);
    c.isConnected = row.integerAt(11) != 0;
    return entity;
}

// Binds the eleven attributes to parameters 1 to 11.
void bindContact(Bound& bound, const Contact& c)
{
    // The parameter order matches both the INSERT column list and the UPDATE SET list, which is
    // why updateContact binds rowid at 12, after these.
    bound.text(1, c.googlePhotoLinkETag)
        .text(2, c.googleIdentifier)
        .text(3, c.nickname)
        .text(4, c.publicKey)
        .text(5, c.identity)
        .integer(6, c.isBlocked)
        .integer(7, c.hasPendingInvitation)
        .integer(8, c.wasSentInvitation)
        .integer(9, c.didSummonMe)
        .text(10, c.summonedIdentity)
        .integer(11, c.isConnected);
}

Message messageAt(const Bound& row)
{
    Message m;
    // A NULL id reads as an empty string, since id is not optional in Message.
    m.id = row.textAt(0).value_or(QString());
    m.data = row.textAt(1);
    m.imageSpec = row.textAt(2);
    m.imageWidth = row.realAt(3);
    m.imageHeight = row.realAt(4);
    m.toKey = row.textAt(5);
    m.fromKey = row.textAt(6);
    m.conversationKey = row.textAt(7);
    m.hasBeenRead = row.integerAt(8) != 0;
    m.status = row.integerAt(9);
    m.type = row.integerAt(10);
    m.timestamp = row.dateAt(11);
    return m;
}

void bindMessage(Bound& bound, const Message& m)
{
    // Parameters 1 to 12 follow TAVLO_MESSAGE_COLUMNS, and updateMessage reuses ?1 as its WHERE
    // key. Parameter 13 is foldedData, computed from data so that search sees the folded form; a
    // message without data gets NULL there and is never found by search.
    bound.text(1, m.id)
        .text(2, m.data)
        .text(3, m.imageSpec)
        .real(4, m.imageWidth)
        .real(5, m.imageHeight)
        .text(6, m.toKey)
        .text(7, m.fromKey)
        .text(8, m.conversationKey)
        .integer(9, m.hasBeenRead)
        .integer(10, m.status)
        .integer(11, m.type)
        .date(12, m.timestamp)
        .text(13, m.data ? std::optional<QString>(foldedSearchText(*m.data)) : std::nullopt);
}

}  // namespace

StatementCache::~StatementCache()
{
    // Every cached statement is finalized here, so none may still be in use when the cache is
    // destroyed.
    for (auto& entry : statements_) sqlite3_finalize(entry.second);
}

sqlite3_stmt* StatementCache::statement(const char* sql)
{
    // The lookup is by the sql argument, so each caller passes the same fixed text for its
    // statement.
    auto found = statements_.find(sql);
    if (found != statements_.end()) return found->second;
    sqlite3_stmt* statement = nullptr;
    // SQLITE_PREPARE_PERSISTENT tells SQLite the statement is long-lived; a failed prepare throws
    // and caches nothing.
    const int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    if (rc != SQLITE_OK) fail(db_, rc);
    statements_.emplace(sql, statement);
    return statement;
}

std::vector<ContactEntity> StoreTransaction::fetchContacts(ContactFilter filter, const QString& searchKey)
{
    const char* sql = nullptr;
    switch (filter) {
    case ContactFilter::All:
        sql = "SELECT " TAVLO_CONTACT_COLUMNS " FROM Contact ORDER BY rowid";
        break;
    case ContactFilter::PendingInvitation:
        sql = "SELECT " TAVLO_CONTACT_COLUMNS " FROM Contact WHERE hasPendingInvitation = 1 ORDER BY rowid";
        break;
    case ContactFilter::NoPendingInvitation:
        sql = "SELECT " TAVLO_CONTACT_COLUMNS " FROM Contact WHERE hasPendingInvitation = 0 ORDER BY rowid";
        break;
    // length(?1) > 0 makes an empty key return no contacts rather than all of them, since instr
    // with an empty needle matches every value.
    case ContactFilter::SearchKey:
        // instr() takes the text as it is: no wildcard of LIKE applies, and case counts.
        sql = "SELECT " TAVLO_CONTACT_COLUMNS " FROM Contact WHERE length(?1) > 0 AND "
              "(instr(publicKey, ?1) > 0 OR instr(nickname, ?1) > 0) ORDER BY rowid";
        break;
    }
    Bound bound(statements_.statement(sql));
    // Only the search statement has a parameter; the other three filters run unbound.
    if (filter == ContactFilter::SearchKey) bound.text(1, searchKey);
    std::vector<ContactEntity> rows;
    while (bound.step()) rows.push_back(contactAt(bound));
    return rows;
}

std::vector<ContactEntity> StoreTransaction::contactsWhereIn(const char* sqlPrefix, const QStringList& values)
{
    std::vector<ContactEntity> rows;
    // Values go in chunks of kKeysPerQuery, so 1200 keys run three queries with 500, 500 and 200
    // placeholders, and their rows are appended in chunk order. An empty list runs no query and
    // returns nothing.
    for (qsizetype start = 0; start < values.size(); start += kKeysPerQuery) {
        const qsizetype count = std::min<qsizetype>(kKeysPerQuery, values.size() - start);
        std::string sql = sqlPrefix;
        sql += '(';
        for (qsizetype i = 0; i < count; ++i) sql += i ? ",?" : "?";
        sql += ')';
        // Statements of every list length would crowd the cache; these are made per use.
        sqlite3_stmt* raw = nullptr;
        sqlite3* db = statements_.db();
        const int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr);
        if (rc != SQLITE_OK) fail(db, rc);
        // Declared before bound, owned is destroyed after it, so the statement is reset and
        // cleared before it is finalized.
        std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owned(raw, sqlite3_finalize);
        Bound bound(raw);
        for (qsizetype i = 0; i < count; ++i) bound.text(static_cast<int>(i + 1), values.at(start + i));
        while (bound.step()) rows.push_back(contactAt(bound));
    }
    return rows;
}

std::vector<ContactEntity> StoreTransaction::contactsWithPublicKeys(const QStringList& publicKeys)
{
    return contactsWhereIn("SELECT " TAVLO_CONTACT_COLUMNS " FROM Contact WHERE publicKey IN ", publicKeys);
}

std::vector<ContactEntity> StoreTransaction::placeholderContactsWithIdentities(const QStringList& identities)
{
    // Only rows without a publicKey match, so a contact that already has a key is never returned
    // by its identity.
    return contactsWhereIn("SELECT " TAVLO_CONTACT_COLUMNS " FROM Contact WHERE publicKey IS NULL AND identity IN ",
                           identities);
}

std::int64_t StoreTransaction::insertContact(const Contact& contact)
{
    Bound bound(statements_.statement(
        "INSERT INTO Contact (googlePhotoLinkETag, googleIdentifier, nickname, publicKey, identity, isBlocked, "
        "hasPendingInvitation, wasSentInvitation, didSummonMe, summonedIdentity, isConnected) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"));
    bindContact(bound, contact);
    bound.run();
    // The rowid of the row this connection just inserted.
    return sqlite3_last_insert_rowid(statements_.db());
}

void StoreTransaction::updateContact(std::int64_t rowID, const Contact& contact)
{
    Bound bound(statements_.statement(
        "UPDATE Contact SET googlePhotoLinkETag = ?1, googleIdentifier = ?2, nickname = ?3, publicKey = ?4, "
        "identity = ?5, isBlocked = ?6, hasPendingInvitation = ?7, wasSentInvitation = ?8, didSummonMe = ?9, "
        "summonedIdentity = ?10, isConnected = ?11 WHERE rowid = ?12"));
    bindContact(bound, contact);
    bound.integer(12, rowID);
    bound.run();
}

void StoreTransaction::deleteContact(std::int64_t rowID)
{
    Bound bound(statements_.statement("DELETE FROM Contact WHERE rowid = ?1"));
    bound.integer(1, rowID);
    bound.run();
}

ContactCounts StoreTransaction::countContacts()
{
    // An aggregate without GROUP BY always yields one row. count(column) skips NULLs, so each
    // count is the number of rows where that column is set, and coalesce turns the sum over an
    // empty table from NULL into 0.
    Bound bound(statements_.statement(
        "SELECT count(publicKey), count(googlePhotoLinkETag), count(identity), "
        "coalesce(sum(hasPendingInvitation = 1), 0) FROM Contact"));
    ContactCounts counts;
    if (bound.step()) {
        counts.contactsCount = bound.integerAt(0);
        counts.contactsWithPhotoCount = bound.integerAt(1);
        counts.verifiedContactsCount = bound.integerAt(2);
        counts.pendingContactsCount = bound.integerAt(3);
    }
    return counts;
}

void StoreTransaction::insertMessage(const Message& message)
{
    Bound bound(statements_.statement("INSERT INTO Message (" TAVLO_MESSAGE_COLUMNS
                                      ", foldedData) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)"));
    bindMessage(bound, message);
    bound.run();
}

bool StoreTransaction::updateMessage(const Message& message)
{
    Bound bound(statements_.statement(
        "UPDATE Message SET data = ?2, imageSpec = ?3, imageWidth = ?4, imageHeight = ?5, toKey = ?6, "
        "fromKey = ?7, conversationKey = ?8, hasBeenRead = ?9, status = ?10, type = ?11, timestamp = ?12, "
        "foldedData = ?13 WHERE id = ?1"));
    bindMessage(bound, message);
    bound.run();
    // sqlite3_changes reports the rows this UPDATE touched, so false means no message had that id.
    return sqlite3_changes(statements_.db()) > 0;
}

bool StoreTransaction::deleteMessage(const QString& id)
{
    Bound bound(statements_.statement("DELETE FROM Message WHERE id = ?1"));
    bound.text(1, id);
    bound.run();
    return sqlite3_changes(statements_.db()) > 0;
}

std::optional<Message> StoreTransaction::messageWithID(const QString& id)
{
    Bound bound(statements_.statement("SELECT " TAVLO_MESSAGE_COLUMNS " FROM Message WHERE id = ?1"));
    bound.text(1, id);
    if (!bound.step()) return std::nullopt;
    return messageAt(bound);
}

std::vector<Message> StoreTransaction::fetchMessages(const QString& conversationKey, std::int64_t limit,
                                                     std::int64_t offset)
{
    Bound bound(statements_.statement("SELECT " TAVLO_MESSAGE_COLUMNS " FROM Message WHERE conversationKey = ?1 "
                                      "ORDER BY timestamp DESC, rowid DESC LIMIT ?2 OFFSET ?3"));
    // Newest first, with rowid breaking timestamp ties so the order is fixed; limit 50 with offset
    // 50 gives the second page of fifty.
    bound.text(1, conversationKey).integer(2, limit).integer(3, offset);
    std::vector<Message> rows;
    while (bound.step()) rows.push_back(messageAt(bound));
    return rows;
}

std::vector<Message> StoreTransaction::messagesWithStatus(std::int64_t status)
{
    Bound bound(
        statements_.statement("SELECT " TAVLO_MESSAGE_COLUMNS " FROM Message WHERE status = ?1 ORDER BY rowid"));
    bound.integer(1, status);
    std::vector<Message> rows;
    while (bound.step()) rows.push_back(messageAt(bound));
    return rows;
}

std::int64_t StoreTransaction::moveMessages(const QString& oldKey, const QString& newKey)
{
    // Every SET expression sees the row's old values, so inside the fromKey CASE, toKey is still
    // the old one: a row with toKey and fromKey both equal to oldKey gets only toKey moved. Only
    // rows of the old conversation change, and their count is returned.
    Bound bound(statements_.statement(
        "UPDATE Message SET conversationKey = ?2, "
        "toKey = CASE WHEN toKey = ?1 THEN ?2 ELSE toKey END, "
        "fromKey = CASE WHEN toKey = ?1 THEN fromKey WHEN fromKey = ?1 THEN ?2 ELSE fromKey END "
        "WHERE conversationKey = ?1"));
    bound.text(1, oldKey).text(2, newKey);
    bound.run();
    return sqlite3_changes(statements_.db());
}

namespace {

// Collects every remaining row of an already bound statement.
std::vector<Message> messagesOf(Bound& bound)
{
    std::vector<Message> rows;
    while (bound.step()) rows.push_back(messageAt(bound));
    return rows;
}

}  // namespace

std::vector<Message> StoreTransaction::fetchMessages(const QString& conversationKey, const QDateTime& from,
                                                     const QDateTime& to)
{
    Bound bound(statements_.statement("SELECT " TAVLO_MESSAGE_COLUMNS " FROM Message WHERE conversationKey = ?1 "
                                      "AND timestamp >= ?2 AND timestamp <= ?3 ORDER BY timestamp DESC, rowid DESC"));
    bound.text(1, conversationKey).date(2, to).date(3, from);
    return messagesOf(bound);
}

std::vector<Message> StoreTransaction::unreadMessages(const QString& conversationKey)
{
    Bound bound(statements_.statement("SELECT " TAVLO_MESSAGE_COLUMNS
                                      " FROM Message WHERE conversationKey = ?1 AND hasBeenRead = 0 ORDER BY rowid"));
    bound.text(1, conversationKey);
    return messagesOf(bound);
}

std::vector<ConversationSummary> StoreTransaction::conversationSummaries()
{
    // Rows without a conversationKey are left out. count(id) skips NULL ids, the read count sums a
    // 0-or-1 test per message, and max(timestamp) becomes the latest date through dateAt.
    Bound bound(statements_.statement("SELECT conversationKey, count(id), coalesce(sum(hasBeenRead != 0), 0), "
                                      "max(timestamp) FROM Message WHERE conversationKey IS NOT NULL "
                                      "GROUP BY conversationKey ORDER BY conversationKey"));
    std::vector<ConversationSummary> rows;
    while (bound.step()) {
        ConversationSummary summary;
        summary.conversationKey = bound.textAt(0).value_or(QString());
        summary.messageCount = bound.integerAt(1);
        summary.readMessageCount = bound.integerAt(2);
        summary.latestMessage = bound.dateAt(3);
        rows.push_back(summary);
    }
    return rows;
}

std::vector<Message> StoreTransaction::latestMessages()
{
    // Joins each message to its conversation's newest timestamp, so when several messages share
    // that timestamp, all of them are returned, in rowid order.
    Bound bound(statements_.statement(
        "SELECT " TAVLO_MESSAGE_COLUMNS " FROM Message JOIN (SELECT conversationKey AS latestKey, "
        "max(timestamp) AS latestTime FROM Message WHERE conversationKey IS NOT NULL GROUP BY conversationKey) "
        "ON conversationKey = latestKey AND timestamp = latestTime ORDER BY conversationKey, rowid"));
    return messagesOf(bound);
}

namespace {

// From this many index hits on, a search walks the conversations instead of grouping hits,
// looking first at this many of each conversation's newest messages.
constexpr std::int64_t kManySearchHits = 2000;
constexpr std::int64_t kNewestMessagesLookedAt = 8;

}  // namespace

std::vector<Message> StoreTransaction::searchTextMessages(const QString& foldedSearchText)
{
    // The trigram index needs three characters; a shorter text is looked for in one pass
    // over the table in its own order (walking the conversation index instead reads every
    // row out of order and is many times slower). With max() SQLite takes the other
    // columns from the row of the newest hit.
    if (foldedSearchText.toUcs4().size() < 3) {
        // The length test counts code points, so two emoji form a short text even though they take
        // four UTF-16 units. NOT INDEXED forces the in-order scan, and only type 0 messages are
        // considered.
        Bound bound(statements_.statement(
            "SELECT " TAVLO_MESSAGE_COLUMNS ", max(timestamp) FROM Message NOT INDEXED "
            "WHERE type = 0 AND instr(foldedData, ?1) > 0 GROUP BY conversationKey ORDER BY conversationKey DESC"));
        bound.text(1, foldedSearchText);
        return messagesOf(bound);
    }
    // The text as one quoted phrase of the index's query language, whose only special
    // character inside quotes is the quote itself.
    QString phrase = foldedSearchText;
    // Doubling each quote keeps the text one phrase: he said "hi" becomes "he said ""hi""" once
    // the outer quotes are added.
    phrase.replace(QLatin1Char('"'), QLatin1String("\"\""));
    phrase = QLatin1Char('"') + phrase + QLatin1Char('"');
    // Few hits are fetched and grouped. Many are not, as reading and sorting every hit costs
    // far more than walking the conversations (listed by skipping through the conversation
    // index): where one of a conversation's newest messages matches, its newest hit is found
    // by walking down from its newest message; otherwise by walking its index entries
    // against the index's set of hits, which reads only the rows that are hits.
    Bound probe(statements_.statement(
        "SELECT count(*) FROM (SELECT rowid FROM MessageSearch WHERE MessageSearch MATCH ?1 LIMIT ?2)"));
    probe.text(1, phrase).integer(2, kManySearchHits);
    // The inner LIMIT stops counting at kManySearchHits, so the probe reads at most 2000 index
    // rows, and many is true exactly when that cap is reached.
    const bool many = probe.step() && probe.integerAt(0) >= kManySearchHits;
    if (!many) {
        Bound bound(statements_.statement(
            "SELECT " TAVLO_MESSAGE_COLUMNS ", max(timestamp) FROM Message WHERE rowid IN "
            "(SELECT rowid FROM MessageSearch WHERE MessageSearch MATCH ?1) AND type = 0 AND instr(foldedData, ?2) > 0 "
            "GROUP BY conversationKey ORDER BY conversationKey DESC"));
        // The index only narrows the rows. instr on foldedData then keeps exact substring hits of
        // type 0, and ?2 is the plain folded text, not the quoted phrase.
        bound.text(1, phrase).text(2, foldedSearchText);
        return messagesOf(bound);
    }
    // The listing ends with a NULL key, which stands for the messages without one.
    Bound bound(statements_.statement(
        "WITH RECURSIVE listed(conversation) AS (SELECT (SELECT min(conversationKey) FROM Message) UNION ALL "
        "SELECT (SELECT min(conversationKey) FROM Message WHERE conversationKey > conversation) FROM listed "
        "WHERE conversation IS NOT NULL) "
        "SELECT " TAVLO_MESSAGE_COLUMNS " FROM Message WHERE rowid IN (SELECT CASE WHEN EXISTS "
        "(SELECT 1 FROM (SELECT recent.type AS recentType, recent.foldedData AS recentText FROM Message recent "
        "WHERE recent.conversationKey IS listed.conversation ORDER BY recent.timestamp DESC, recent.rowid DESC "
        "LIMIT ?3) WHERE recentType = 0 AND instr(recentText, ?2) > 0) "
        "THEN (SELECT hit.rowid FROM Message hit WHERE hit.conversationKey IS listed.conversation AND hit.type = 0 "
        "AND instr(hit.foldedData, ?2) > 0 ORDER BY hit.timestamp DESC, hit.rowid DESC LIMIT 1) "
        "ELSE (SELECT hit.rowid FROM Message hit WHERE hit.conversationKey IS listed.conversation AND hit.rowid IN "
        "(SELECT rowid FROM MessageSearch WHERE MessageSearch MATCH ?1) AND hit.type = 0 "
        "AND instr(hit.foldedData, ?2) > 0 ORDER BY hit.timestamp DESC, hit.rowid DESC LIMIT 1) END FROM listed) "
        "ORDER BY conversationKey DESC"));
    // ?3 is how many of each conversation's newest messages are checked first, 8 here. Each listed
    // conversation yields at most one rowid, or NULL when it has no hit, and rowid IN ignores that
    // NULL. IS, not =, lets the closing NULL entry match the messages that have no key.
    bound.text(1, phrase).text(2, foldedSearchText).integer(3, kNewestMessagesLookedAt);
    return messagesOf(bound);
}

std::int64_t StoreTransaction::deleteAllMessages()
{
    Bound bound(statements_.statement("DELETE FROM Message"));
    bound.run();
    // The number of messages removed.
    return sqlite3_changes(statements_.db());
}

std::pair<std::int64_t, std::int64_t> StoreTransaction::deleteMessages(const QString& conversationKey)
{
    std::int64_t unread = 0;
    {
        // The unread count is taken before the delete, in its own scope, so this statement is
        // reset before the delete runs.
        Bound count(statements_.statement(
            "SELECT count(*) FROM Message WHERE conversationKey = ?1 AND hasBeenRead = 0"));
        count.text(1, conversationKey);
        if (count.step()) unread = count.integerAt(0);
    }
    Bound bound(statements_.statement("DELETE FROM Message WHERE conversationKey = ?1"));
    bound.text(1, conversationKey);
    bound.run();
    // First the number deleted, then how many of those were unread.
    return {sqlite3_changes(statements_.db()), unread};
}

std::int64_t StoreTransaction::failSendingMessages()
{
    // Every message with status 0 gets status 2, and the number of rows changed is returned.
    Bound bound(statements_.statement("UPDATE Message SET status = 2 WHERE status = 0"));
    bound.run();
    return sqlite3_changes(statements_.db());
}
