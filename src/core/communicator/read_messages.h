#pragma once

#include <boost/system/error_code.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/foundation/sha1.h"

struct sqlite3;
struct sqlite3_stmt;
class public_key_t;

// SQLite result codes as boost error codes: the message is SQLite's own text for the code.
class sqlite_error_category final : public boost::system::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int code) const override;
    boost::system::error_condition default_error_condition(int code) const noexcept override;
};

const boost::system::error_category& sqlite_category();

// begin on construction, commit on destruction (also when an error leaves the scope); a
// commit that fails is rolled back so that no transaction is left open on the handle.
class sqlite_transaction {
public:
    explicit sqlite_transaction(sqlite3* db);
    ~sqlite_transaction();
    sqlite_transaction(const sqlite_transaction&) = delete;
    sqlite_transaction& operator=(const sqlite_transaction&) = delete;

private:
    sqlite3* db_;
};

// Of a message of one device handed to the agent: the creation time the device stated and
// the one the agent was shown, milliseconds since 1970.
struct shown_creation {
    std::int64_t stated_ms = 0;
    std::int64_t shown_ms = 0;
};

// What the subscriptions remember of received messages, so that a message that reaches us
// directly and again from the DHT is delivered once. Subscriptions are the store's row ids
// of contacts; hashes are the 20-byte DHT targets of offline items.
class read_messages_interface {
public:
    virtual std::int64_t subscription_id(const public_key_t& contact_key) = 0;
    virtual void mark_received(std::uint32_t sequence_number, const std::string& call_id, std::int64_t subscription,
                               const std::optional<sha1_hash>& hash) = 0;
    virtual bool is_received(std::uint32_t sequence_number, const std::string& call_id,
                             std::int64_t subscription) = 0;
    // Forgets received messages older than 28 days.
    virtual void purge_old() = 0;
    // True when the contact's hash had been seen before.
    virtual bool add_seen_hash(std::int64_t subscription, const sha1_hash& hash) = 0;
    // For an offline item that cannot be used: keeps it from being fetched again.
    virtual void mark_hash_received(std::int64_t subscription, const sha1_hash& hash) = 0;
    // Items seen within the last 14 days whose message was never received.
    virtual std::vector<sha1_hash> unreceived_hashes(std::int64_t subscription) = 0;
    // Microseconds in, kept as milliseconds (truncated towards zero).
    virtual void set_clock_offset(std::int64_t subscription, std::uint32_t device, std::int64_t offset_us) = 0;
    // Microseconds; 0 for a device never stored.
    virtual std::int64_t clock_offset(std::int64_t subscription, std::uint32_t device) = 0;
    // Of the device's messages shown lately, the one stated last at or before `stated_ms` and
    // the one stated first at or after it.
    virtual std::pair<std::optional<shown_creation>, std::optional<shown_creation>> shown_around(
        std::int64_t subscription, std::uint32_t device, std::int64_t stated_ms) = 0;
    // Keeps the time shown for a message; the first one kept for its stated time stays. Only the
    // device's newest shown_history are kept.
    virtual void add_shown(std::int64_t subscription, std::uint32_t device, const shown_creation& shown) = 0;

protected:
    ~read_messages_interface() = default;
};

// messages.sqlite3: the store behind read_messages_interface. Used on one thread only.
// Every failure throws boost::system::system_error in sqlite_category(), whose text is
// SQLite's. A damaged file (found at opening or by any operation) is moved aside as
// "<file>.corrupt" and a new, empty store takes its place.
// A mark is one append to the write-ahead log; copying the log into the file, which waits
// for the disk, is done by a thread of the store's own (see checkpointer).
class read_messages final : public read_messages_interface {
public:
    static constexpr const char* file_name = "messages.sqlite3";
    static constexpr int busy_timeout_ms = 2000;
    // Log pages after which the checkpointer copies the log into the file.
    static constexpr int checkpoint_pages = 1000;
    // Messages per device whose shown times are kept to place late ones among them.
    static constexpr int shown_history = 64;

    // messages.sqlite3 in the configuration directory.
    read_messages();
    explicit read_messages(std::string path);
    ~read_messages();
    read_messages(const read_messages&) = delete;
    read_messages& operator=(const read_messages&) = delete;

    std::int64_t subscription_id(const public_key_t& contact_key) override;
    void mark_received(std::uint32_t sequence_number, const std::string& call_id, std::int64_t subscription,
                       const std::optional<sha1_hash>& hash) override;
    bool is_received(std::uint32_t sequence_number, const std::string& call_id, std::int64_t subscription) override;
    void purge_old() override;
    bool add_seen_hash(std::int64_t subscription, const sha1_hash& hash) override;
    void mark_hash_received(std::int64_t subscription, const sha1_hash& hash) override;
    std::vector<sha1_hash> unreceived_hashes(std::int64_t subscription) override;
    void set_clock_offset(std::int64_t subscription, std::uint32_t device, std::int64_t offset_us) override;
    std::int64_t clock_offset(std::int64_t subscription, std::uint32_t device) override;
    std::pair<std::optional<shown_creation>, std::optional<shown_creation>> shown_around(
        std::int64_t subscription, std::uint32_t device, std::int64_t stated_ms) override;
    void add_shown(std::int64_t subscription, std::uint32_t device, const shown_creation& shown) override;

    const std::string& path() const { return path_; }

private:
    enum statement_index : std::size_t {
        select_subscription,
        insert_subscription,
        count_received,
        insert_received,
        insert_seen_hash,
        update_received_hash,
        delete_old_received,
        select_unreceived_hashes,
        insert_device,
        update_clock_offset,
        select_clock_offset,
        insert_shown,
        prune_shown,
        select_shown_before,
        select_shown_after,
        statement_count,
    };

    void open();
    void open_or_recover();
    void close() noexcept;
    void move_aside_and_reopen(const char* reason);
    // Runs an operation; when the file turns out to be damaged, starts a new store and runs it once more.
    template <typename Operation>
    auto guarded(Operation&& operation) -> decltype(operation());

    bool add_seen_hash_once(std::int64_t subscription, const sha1_hash& hash);
    sqlite3_stmt* statement(statement_index index) const { return statements_[index]; }

    class checkpointer;
    static int on_commit(void* self, sqlite3* db, const char* name, int pages);

    std::string path_;
    sqlite3* db_ = nullptr;
    std::array<sqlite3_stmt*, statement_count> statements_{};
    std::unique_ptr<checkpointer> checkpointer_;
};
