/*
 * Stores a user's contacts and their undelivered offline messages in a sealed file, and keeps the
 * bookkeeping that decides between a whole save and a journal record. digest_ is a running sum of
 * the digests of all waiting messages, changed as messages are stored and removed; saved_digest_
 * and expected_digest_ hold the sums the disk has now and will have once the writes under way
 * finish. Each stored message also enters unwritten_ with writer 0; save_contacts or
 * journal_messages give it the id of the write that carries it, and contacts_saved or
 * contacts_not_saved then drop it or hand it back. load_contacts rebuilds the records from a file
 * and marks the result as saved.
 */
#include "core/communicator/contact_file.h"


#include <boost/filesystem/path.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <optional>

#include "core/bencoding/benc_entity.h"
#include "core/communicator/sip_packet.h"
#include "core/communicator/subscriptions.h"
#include "core/foundation/configuration_directory.h"
#include "core/foundation/hex.h"
#include "core/foundation/key_handle.h"
#include "core/foundation/locked_file.h"
#include "core/foundation/log.h"
#include "core/settings/sealed_file.h"

namespace {

// Wall-clock seconds since the epoch; the file keeps times in these, and a record_time from now()
// is converted against this value at each save and load.
std::int64_t wall_seconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// record_time is treated as nanoseconds here: ages are divided by this to get whole seconds for
// the file, and stored seconds are multiplied by it on load.
constexpr record_time ns_per_second = 1000000000LL;

// Marks a stored message that went before any write held it.
constexpr std::uint64_t gone_writer = ~std::uint64_t{0};

}  // namespace

std::string contact_file_path(const public_key_t& user_key)
{
    // The key is hex-encoded over its 32 bytes, so the name is 64 hex digits followed by .dat.
    return get_configuration_directory() + hex_encode(user_key.data(), 32) + ".dat";
}

std::array<std::uint8_t, 24> write_contact_file(const std::string& path, const BencEntity& root)
{
    return replace_sealed_file(path, root);
}

void read_contact_file(const std::string& path, BencodedDict& root)
{
    locked_file file(path, 0);
    read_sealed_file(root, file);
}

sha1_hash subscriptions::current_digest() const
{
    sha1_hash sum{};
    // Recomputed from scratch over both live and retained records, unlike digest_, which is kept
    // by adding and subtracting as messages come and go.
    for (const auto* records : {&list_, &retained_})
        for (const auto& entry : *records)
            for (const auto& message : entry->undelivered) waiting_digest_add(sum, message.digest);
    return sum;
}

void subscriptions::message_stored(const subscription& sub, const undelivered_message& message)
{
    waiting_digest_add(digest_, message.digest);
    // The new entry waits with writer 0, meaning no write holds it yet; its cseq, call id and
    // digest are what message_removed and journal_messages match it by.
    unwritten_.push_back({sub.contact_key, message.cseq, message.call_id, message.digest, 0});
}

void subscriptions::message_removed(const undelivered_message& message)
{
    waiting_digest_subtract(digest_, message.digest);
    // One that no write took yet need not reach the disk at all.
    const auto unwritten = std::find_if(unwritten_.begin(), unwritten_.end(), [&](const unwritten_message& entry) {
        // Only entries with writer 0 can go; one already given to a write stays until that write
        // is saved or fails. Only the first match is erased, so of two equal stored messages one
        // removal leaves one entry.
        return entry.writer == 0 && entry.digest == message.digest && entry.cseq == message.cseq &&
               entry.call_id == message.call_id;
    });
    if (unwritten != unwritten_.end()) unwritten_.erase(unwritten);
}

bool subscriptions::contacts_changed()
{
    // need_save_ only flags that something may have changed; the digest and friends version decide
    // whether the disk really differs. A message stored and removed again before a save leaves
    // digest_ equal to saved_digest_ and clears the flag.
    if (!need_save_) return false;
    if (digest_ == saved_digest_ && friends_version_ == saved_friends_version_) {
        need_save_ = false;
        return false;
    }
    return true;
}

bool subscriptions::has_unwritten_messages() const
{
    return std::any_of(unwritten_.begin(), unwritten_.end(), [](const auto& entry) { return entry.writer == 0; });
}

bool subscriptions::has_messages_being_written() const
{
    // Any writer other than 0 counts, so an entry given to a journal or whole write stays here
    // until contacts_saved or contacts_not_saved for that write.
    return std::any_of(unwritten_.begin(), unwritten_.end(), [](const auto& entry) { return entry.writer != 0; });
}

bool subscriptions::only_messages_added() const
{
    // A journal record holds messages only: a change of friends needs the whole file.
    if (friends_version_ != expected_friends_version_) return false;
    // Worked case: pending writes will leave digest E on the disk; storing messages a and b makes
    // digest_ E+a+b and this sum E+a+b, so true. Removing a message that a write already holds
    // subtracts it from digest_ but not from this sum, so the answer turns false and the next save
    // must be whole.
    sha1_hash sum = expected_digest_;
    for (const auto& entry : unwritten_)
        if (entry.writer == 0) waiting_digest_add(sum, entry.digest);
    return sum == digest_;
}

subscriptions::contact_write subscriptions::save_contacts(BencodedDict& root)
{
    const std::int64_t now_wall = wall_seconds();
    // Both clocks are read once so every item's t uses the same instant: t = now_wall - age in
    // whole seconds, e.g. now_wall 1000 and an age of 5.5e9 ns give t = 995.
    const record_time now = this->now();
    // The file keeps each message's nonce and link, so that a restart puts the same item.
    if (const auto keys = keys_for(user_name_)) {
        // Only live records are sealed here; retained ones are written as they stand. Without keys
        // for user_name_, messages not sealed before stay without nonce and link in this write.
        for (const auto& entry : list_) {
            try {
                seal_undelivered(entry->undelivered, keys->secret_key, entry->contact_key);
            } catch (const std::exception& e) {
                log_error("offline messages to %s cannot be sealed: %s",
                          hex_encode(entry->contact_key.data(), 32).c_str(), e.what());
            }
        }
    }
    contact_write write;
    // Each write gets a fresh id, which later tags the unwritten entries it carries.
    write.id = ++last_write_id_;
    BencodedDict* contacts = root.insert_dict("contacts");
    // Live records come before retained ones, so when both exist for a contact it is the live one
    // that gets written.
    for (const auto* records : {&list_, &retained_}) {
        for (const auto& entry : *records) {
            // The raw 32 key bytes, not hex, are the dictionary key.
            const auto* key = reinterpret_cast<const char*>(entry->contact_key.data());
            // A retained record whose contact subscribed again is written once, from the live one.
            if (contacts->get(key, 32)) continue;
            BencodedDict* contact = contacts->insert_dict(key, 32);
            // Every written contact missing from friends_ gets the left mark; load_contacts makes
            // each unmarked entry a friend again.
            if (!friends_.contains(entry->contact_key)) contact->insert_int64(contact_left_key, 1);
            BencodedList* messages = contact->insert_list("messages");
            for (const auto& message : entry->undelivered) {
                BencodedDict* item = messages->append_dict();
                const auto* bytes = message.packet->data();
                const auto size = static_cast<std::size_t>(message.packet->size());
                item->insert_string("m", bytes ? bytes : "", size);
                item->insert_int64("t", now_wall - (now - message.first_sent) / ns_per_second);
                // One that could not be sealed gets its nonce and link when it is loaded.
                if (message.has_nonce()) {
                    item->insert_string("no", reinterpret_cast<const char*>(message.nonce.data()),
                                        message.nonce.size());
                    item->insert_string("n", reinterpret_cast<const char*>(message.link.data()), message.link.size());
                }
                // The write's digest sums exactly the messages it holds, so contacts_saved can
                // take it as the saved state.
                waiting_digest_add(write.digest, message.digest);
                ++write.messages;
                write.bytes += size;
            }
        }
    }
    // Friends with nothing waiting still get an entry with an empty messages list, so the
    // friendship survives a reload.
    for (const auto& contact : friends_) {
        const auto* key = reinterpret_cast<const char*>(contact.data());
        if (!contacts->get(key, 32)) contacts->insert_dict(key, 32)->insert_list("messages");
    }
    write.friends_version = friends_version_;
    // The file holds every message: none waits for a write of its own any more.
    for (auto& entry : unwritten_)
        if (entry.writer == 0) entry.writer = write.id;
    // The disk is expected to match this write once it lands; journal records appended after it
    // add to this sum.
    expected_digest_ = write.digest;
    expected_friends_version_ = friends_version_;
    // digest_ is reset to the sum over the records as they are now.
    digest_ = current_digest();
    return write;
}

subscriptions::contact_write subscriptions::journal_messages(BencodedDict& record, const secret_key_t& secret)
{
    const std::int64_t now_wall = wall_seconds();
    const record_time now = this->now();
    contact_write write;
    write.id = ++last_write_id_;
    write.whole = false;
    BencodedList* messages = record.insert_list("messages");
    for (auto& entry : unwritten_) {
        if (entry.writer != 0) continue;
        // The record may be gone, or the message removed from it since it was stored.
        subscription* sub = find_record(entry.contact.data());
        // The newest message is at the back: this is where it was just stored.
        const auto found =
            sub ? std::find_if(sub->undelivered.rbegin(), sub->undelivered.rend(),
                               [&](const auto& message) {
                                   return message.cseq == entry.cseq && message.call_id == entry.call_id &&
                                          message.digest == entry.digest;
                               })
                : std::vector<undelivered_message>::reverse_iterator();
        // Marked rather than erased, since erasing here would break the loop over unwritten_; all
        // marked entries are erased after it.
        if (!sub || found == sub->undelivered.rend()) {
            // Gone before it was written (a write that held it failed meanwhile).
            entry.writer = gone_writer;
            continue;
        }
        if (!found->has_nonce()) {
            try {
                // Linked to the newest earlier message the DHT can hold; when that one is
                // sealed already, nothing before it needs a look.
                auto earlier = std::next(found);
                while (earlier != sub->undelivered.rend() && !earlier->fits_dht()) ++earlier;
                // Example: messages A (fits the DHT, sealed), B (does not fit) and new C: the walk
                // skips B, finds sealed A, and only C is sealed, linked to A's target. Had A no
                // nonce yet, the whole list would be sealed instead.
                if (earlier == sub->undelivered.rend() || earlier->has_nonce()) {
                    found->link = earlier == sub->undelivered.rend() ? sha1_hash{} : earlier->target;
                    found->seal_for_dht(secret, sub->contact_key);
                } else {
                    seal_undelivered(sub->undelivered, secret, sub->contact_key);
                }
            } catch (const std::exception& e) {
                log_error("offline messages to %s cannot be sealed: %s", hex_encode(sub->contact_key.data(), 32).c_str(),
                          e.what());
            }
        }
        // If sealing failed, the message is still written, just without nonce and link.
        const undelivered_message& message = *found;
        BencodedDict* item = messages->append_dict();
        item->insert_string("c", reinterpret_cast<const char*>(sub->contact_key.data()), 32);
        const auto* bytes = message.packet->data();
        const auto size = static_cast<std::size_t>(message.packet->size());
        item->insert_string("m", bytes ? bytes : "", size);
        item->insert_int64("t", now_wall - (now - message.first_sent) / ns_per_second);
        if (message.has_nonce()) {
            item->insert_string("no", reinterpret_cast<const char*>(message.nonce.data()), message.nonce.size());
            item->insert_string("n", reinterpret_cast<const char*>(message.link.data()), message.link.size());
        }
        entry.writer = write.id;
        waiting_digest_add(write.digest, message.digest);
        ++write.messages;
        write.bytes += size;
    }
    // Entries whose message vanished are dropped now; no write can ever carry them.
    unwritten_.erase(std::remove_if(unwritten_.begin(), unwritten_.end(),
                                    [](const unwritten_message& entry) { return entry.writer == gone_writer; }),
                     unwritten_.end());
    // Added, not assigned: the disk should hold the earlier expected state plus this record once
    // every pending write lands.
    waiting_digest_add(expected_digest_, write.digest);
    return write;
}

void subscriptions::contacts_saved(const contact_write& write)
{
    // A whole file replaces the saved state; a journal record adds its messages to it.
    if (write.whole) {
        saved_digest_ = write.digest;
        saved_friends_version_ = write.friends_version;
    } else {
        waiting_digest_add(saved_digest_, write.digest);
    }
    // Only this write's entries go; entries of other writes and those still unwritten stay.
    unwritten_.erase(std::remove_if(unwritten_.begin(), unwritten_.end(),
                                    [&](const unwritten_message& entry) { return entry.writer == write.id; }),
                     unwritten_.end());
    // Changes made since the write began show up as a different digest or version next time.
    if (digest_ == saved_digest_ && friends_version_ == saved_friends_version_) need_save_ = false;
}

void subscriptions::contacts_not_saved(const contact_write& write)
{
    // Handing the entries back to writer 0 lets the next save or journal record pick them up
    // again.
    for (auto& entry : unwritten_)
        if (entry.writer == write.id) entry.writer = 0;
    // What the writes still under way will leave is no longer known: the next save is whole.
    expected_digest_ = saved_digest_;
    expected_friends_version_ = saved_friends_version_;
    need_save_ = true;
}

bool subscriptions::save_contact_file(const std::string& path)
{
    // Nothing is written when the disk already matches; that counts as success.
    if (!contacts_changed()) return true;
    BencodedDict root;
    // save_contacts moves the bookkeeping forward before the disk write, so a failure must be
    // undone through contacts_not_saved.
    const contact_write write = save_contacts(root);
    try {
        write_contact_file(path, root);
    } catch (const std::exception& e) {
        log_error("failed to save contact list: %s", e.what());
        contacts_not_saved(write);
        return false;
    }
    contacts_saved(write);
    return true;
}

void subscriptions::load_contacts(const BencodedDict& root, const secret_key_t& secret)
{
    const BencodedDict* contacts = root.get_dict("contacts");
    if (!contacts) return;
    const std::int64_t now_wall = wall_seconds();
    const record_time now = this->now();
    for (const auto& [key, value] : *contacts) {
        // Keys are raw 32-byte public keys; anything else is logged in hex and skipped.
        if (key.size() != 32) {
            log_error("invalid contact entry in settings file (%s)", hex_encode(key).c_str());
            continue;
        }
        if (value.type != BencEntity::kDict) continue;
        const auto& dict = static_cast<const BencodedDict&>(value);
        // Files written before friends were kept mark none: each of their contacts is one.
        if (dict.get_int(contact_left_key, 0) == 0) friends_.insert(public_key_t::from_bytes(std::string_view(key)));
        const BencodedList* messages = dict.get_list("messages");
        // A contact without a messages list keeps only its friend status; an empty list still
        // yields a record with no messages.
        if (!messages) continue;
        auto record = std::make_unique<subscription>();
        record->contact_key = public_key_t::from_bytes(std::string_view(key));
        for (std::size_t i = 0; i < messages->size(); ++i) {
            const BencodedDict* item = messages->get_dict(i);
            if (!item) continue;
            std::size_t length = 0;
            const char* m = item->get_string("m", &length);
            if (!m) length = 0;
            // A missing m gives an empty packet, which the parse below may reject.
            auto packet = std::make_shared<sip::packet>(m ? m : "", static_cast<std::uint64_t>(length), true);
            const std::int64_t t = item->get_int("t", 0);
            // Turns the stored wall time back into record_time: with now_wall 1100 and t 995 the
            // message counts as first sent 105 seconds before now.
            const record_time first = now - (now_wall - t) * ns_per_second;
            std::optional<undelivered_message> message;
            try {
                // message is optional so a packet that fails to parse is skipped without leaving a
                // half-built message.
                message.emplace(std::move(packet), first, 0);
            } catch (const sip::packet::parse_error&) {
                // Nothing could ever deliver it; keeping it would only carry it from file to file.
                log_error("unreadable offline message to %s dropped", hex_encode(key).c_str());
                continue;
            }
            // A nonce or link of the wrong length counts as absent.
            const char* nonce = item->get_string_of_length("no", undelivered_message::nonce_size);
            if (nonce) std::memcpy(message->nonce.data(), nonce, undelivered_message::nonce_size);
            const char* link = item->get_string_of_length("n", 20);
            // Without a stored link, the message links to the target of the message loaded just
            // before it for the same contact.
            if (link)
                std::memcpy(message->link.data(), link, 20);
            else if (!record->undelivered.empty())
                message->link = record->undelivered.back().target;
            try {
                // A failure is logged and the message is kept unsealed.
                message->seal_for_dht(secret, record->contact_key);
            } catch (const std::exception& e) {
                log_error("offline message to %s cannot be sealed: %s", hex_encode(key).c_str(), e.what());
            }
            // digest_ grows message by message, so after the loop it sums everything loaded.
            waiting_digest_add(digest_, message->digest);
            record->undelivered.push_back(std::move(*message));
        }
        list_.push_back(std::move(record));
    }
    // What was loaded is on the disk already.
    saved_digest_ = digest_;
    expected_digest_ = digest_;
    saved_friends_version_ = friends_version_;
    expected_friends_version_ = friends_version_;
    need_save_ = false;
}
