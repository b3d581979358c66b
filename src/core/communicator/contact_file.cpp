#include "core/communicator/contact_file.h"


#include <boost/filesystem/path.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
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

std::int64_t wall_seconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

constexpr record_time ns_per_second = 1000000000LL;

}  // namespace

std::string contact_file_path(const public_key_t& user_key)
{
    return get_configuration_directory() + hex_encode(user_key.data(), 32) + ".dat";
}

void write_contact_file(const std::string& path, const BencEntity& root)
{
    replace_sealed_file(path, root);
}

void read_contact_file(const std::string& path, BencodedDict& root)
{
    locked_file file(path, 0);
    read_sealed_file(root, file);
}

sha1_hash subscriptions::current_digest() const
{
    sha1_hasher hasher;
    for (const auto* records : {&list_, &retained_})
        for (const auto& entry : *records)
            for (const auto& message : entry->undelivered)
                hasher.update(message.packet->data(), static_cast<std::size_t>(message.packet->size()));
    return hasher.finish();
}

bool subscriptions::contacts_changed()
{
    if (!need_save_) return false;
    if (current_digest() == saved_digest_) {
        need_save_ = false;
        return false;
    }
    return true;
}

sha1_hash subscriptions::save_contacts(BencodedDict& root)
{
    const std::int64_t now_wall = wall_seconds();
    const record_time now = this->now();
    // The file keeps each message's nonce and link, so that a restart puts the same item.
    if (const auto keys = keys_for(user_name_)) {
        for (const auto& entry : list_) {
            try {
                seal_undelivered(entry->undelivered, keys->secret_key, entry->contact_key);
            } catch (const std::exception& e) {
                log_error("offline messages to %s cannot be sealed: %s",
                          hex_encode(entry->contact_key.data(), 32).c_str(), e.what());
            }
        }
    }
    BencodedDict* contacts = root.insert_dict("contacts");
    sha1_hasher hasher;
    for (const auto* records : {&list_, &retained_}) {
        for (const auto& entry : *records) {
            const auto* key = reinterpret_cast<const char*>(entry->contact_key.data());
            // A retained record whose contact subscribed again is written once, from the live one.
            if (contacts->get(key, 32)) continue;
            BencodedDict* contact = contacts->insert_dict(key, 32);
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
                hasher.update(bytes, size);
            }
        }
    }
    return hasher.finish();
}

void subscriptions::contacts_saved(const sha1_hash& digest)
{
    saved_digest_ = digest;
    // Changes made since the dictionary was built show up as a different digest next time.
    if (current_digest() == digest) need_save_ = false;
}

bool subscriptions::save_contact_file(const std::string& path)
{
    if (!contacts_changed()) return true;
    try {
        BencodedDict root;
        const sha1_hash digest = save_contacts(root);
        write_contact_file(path, root);
        contacts_saved(digest);
        return true;
    } catch (const std::exception& e) {
        log_error("failed to save contact list: %s", e.what());
        return false;
    }
}

void subscriptions::load_contacts(const BencodedDict& root, const secret_key_t& secret)
{
    const BencodedDict* contacts = root.get_dict("contacts");
    if (!contacts) return;
    const std::int64_t now_wall = wall_seconds();
    const record_time now = this->now();
    sha1_hasher hasher;
    for (const auto& [key, value] : *contacts) {
        if (key.size() != 32) {
            log_error("invalid contact entry in settings file (%s)", hex_encode(key).c_str());
            continue;
        }
        if (value.type != BencEntity::kDict) continue;
        const auto& dict = static_cast<const BencodedDict&>(value);
        const BencodedList* messages = dict.get_list("messages");
        if (!messages) continue;
        auto record = std::make_unique<subscription>();
        record->contact_key = public_key_t::from_bytes(std::string_view(key));
        for (std::size_t i = 0; i < messages->size(); ++i) {
            const BencodedDict* item = messages->get_dict(i);
            if (!item) continue;
            std::size_t length = 0;
            const char* m = item->get_string("m", &length);
            if (!m) length = 0;
            auto packet = std::make_shared<sip::packet>(m ? m : "", static_cast<std::uint64_t>(length), true);
            const std::int64_t t = item->get_int("t", 0);
            const record_time first = now - (now_wall - t) * ns_per_second;
            std::optional<undelivered_message> message;
            try {
                message.emplace(std::move(packet), first, 0);
            } catch (const sip::packet::parse_error&) {
                // Nothing could ever deliver it; keeping it would only carry it from file to file.
                log_error("unreadable offline message to %s dropped", hex_encode(key).c_str());
                continue;
            }
            const char* nonce = item->get_string_of_length("no", undelivered_message::nonce_size);
            if (nonce) std::memcpy(message->nonce.data(), nonce, undelivered_message::nonce_size);
            const char* link = item->get_string_of_length("n", 20);
            if (link)
                std::memcpy(message->link.data(), link, 20);
            else if (!record->undelivered.empty())
                message->link = record->undelivered.back().target;
            try {
                message->seal_for_dht(secret, record->contact_key);
            } catch (const std::exception& e) {
                log_error("offline message to %s cannot be sealed: %s", hex_encode(key).c_str(), e.what());
            }
            hasher.update(m ? m : "", length);
            record->undelivered.push_back(std::move(*message));
        }
        list_.push_back(std::move(record));
    }
    saved_digest_ = hasher.finish();
    need_save_ = false;
}
