/*
 * Sends and collects invitations through the registration server's invite endpoint.
 * send_invitation turns the invitee's hex key into bytes, hashes the canonical identity or else
 * the raw key, seals the invitation and posts a bencoded dictionary holding the sealed contact and
 * a cut of the digest. poll_invite hashes each normalised identity and then the own public key,
 * fetches pages of entries filed under a short bit prefix of each digest, and keeps those that
 * open and that the invite store has not recorded as seen. The store's time stamp sets where every
 * entry's polling starts, and it is replaced by the last valid stamp received.
 */
#include "core/server/invitation_client.h"

#include "core/bencoding/benc_entity.h"
#include "core/foundation/core_config.h"
#include "core/foundation/hex.h"
#include "core/foundation/log.h"
#include "core/foundation/sha1.h"
#include "core/server/bencode_buffer.h"
#include "core/server/identity_normalisation.h"
#include "core/server/invites_file.h"
#include "core/server/picture_identifier.h"
#include "core/server/regserver_client.h"
#include "core/settings/masked_identity.h"

#include <cctype>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>

namespace {

// Fixed stack buffer for the posted dictionary; a contact that does not fit makes put_last_value
// return null, which send_invitation throws as length_error.
constexpr std::size_t invite_body_capacity = 1024;
// 8 of the 20 SHA-1 digest bytes are sent as toKey.
constexpr std::size_t to_key_size = 8;
// A poll names only 16 bits, so a page may bring invitations meant for other users; those fail to
// open and are dropped.
constexpr std::size_t poll_prefix_bits = 16;
constexpr std::size_t max_time_stamp_size = 64;

std::string invite_url()
{
    // "invite" is appended without a separator to the configured registration URL.
    return current_core_config().registration_url + "invite";
}

// The invitee's 32 key bytes, from exactly 64 hexadecimal digits of either case.
std::optional<std::string> key_from_hex(const std::string& text)
{
    if (text.size() != 64) return std::nullopt;
    std::string lower = text;
    // Folded to lower case so upper- and lower-case digits decode alike; any length other than 64
    // is refused before decoding.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return hex_decode(lower);
}

std::optional<sha1_hash> digest_of(std::string_view bytes)
{
    // A hashing error becomes an empty result, so callers skip or refuse the entry instead of
    // unwinding.
    try {
        return sha1_digest(bytes);
    } catch (const std::exception& e) {
        log_error("error hashing identity: %s", e.what());
        return std::nullopt;
    }
}

}  // namespace

bool valid_invite_time_stamp(std::string_view text)
{
    // Empty texts and texts over 64 bytes fail first; then each byte must be a letter, a digit or
    // one of . _ : -, so a space or '/' refuses the whole stamp.
    if (text.empty() || text.size() > max_time_stamp_size) return false;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '.' && c != '_' && c != ':' && c != '-') return false;
    }
    return true;
}

int send_invitation(curl_download_i& http, const std::string& invitee_key_hex, const std::string& invitee_identity,
                    const public_key_t& own_public, const secret_key_t& own_secret,
                    const user_certificate& certificate, const std::string& message)
{
    // Only a masked identity, or a fixed phrase for invitations by key, reaches the log.
    log_info("%s", invitee_identity.empty() ? "invitation by key" : masked_identity(invitee_identity).c_str());

    const std::optional<std::string> invitee_key = key_from_hex(invitee_key_hex);
    if (!invitee_key) {
        log_error("invitee key is not 64 hexadecimal digits");
        return 6;
    }

    // Both sides hash the canonical form, so "email:Bob@X.com" and "email:bob@x.com" meet.
    std::string filed_under = *invitee_key;
    // Without an identity the invitation is filed under the raw 32 key bytes, the same form
    // poll_invite appends for the own public key.
    if (!invitee_identity.empty()) {
        filed_under = invitee_identity;
        // An identity that fails to normalise returns 6 before anything is sealed or sent.
        if (!normalize_identity(filed_under)) return 6;
    }
    const std::optional<sha1_hash> digest = digest_of(filed_under);
    if (!digest) return 6;

    // The key goes in as raw bytes decoded from the 64 hex digits checked above.
    const std::string sealed = seal_invitation(own_public, own_secret,
                                               reinterpret_cast<const unsigned char*>(invitee_key->data()),
                                               certificate, message);

    char body[invite_body_capacity];
    bencode_buffer writer(body, sizeof body);
    // Keys are written in sorted order, contact before toKey, as a bencoded dictionary requires;
    // put_last_value also writes the closing 'e'.
    writer.put_char('d');
    writer.put_key("contact");
    writer.put_value(sealed.data(), sealed.size());
    writer.put_key("toKey");
    // Only to_key_size digest bytes go out, so the full hash is never sent.
    const char* end = writer.put_last_value(digest->data(), to_key_size, 'e');
    if (!end) throw std::length_error("invitation too large");

    write_ca_file();
    BencodedDict reply;
    // Any result other than regserver_ok, including a refusal by the server, becomes 5; the
    // reply's content is not read.
    if (regserver_post(reply, http, invite_url(), body, static_cast<std::size_t>(end - body)) != regserver_ok) {
        log_error("Sending invitation fails!");
        return 5;
    }
    log_info("Sending invitation done!");
    return 0;
}

int poll_invite(curl_download_i& http, std::vector<std::string> identities, const public_key_t& own_public,
                const secret_key_t& own_secret, std::vector<invitation>& out)
{
    write_ca_file();
    invite_store store;
    // A missing or malformed stored stamp is replaced by an empty one.
    const std::string start = valid_invite_time_stamp(store.time_stamp) ? store.time_stamp : std::string();
    // Tracks the last valid stamp received across all entries; it is written back at the end, so a
    // poll that receives none keeps the starting stamp.
    std::string last_received = start;

    for (std::string& id : identities) {
        // One that does not normalise cannot have been written to by a sender.
        if (!normalize_identity(id)) id.clear();
    }
    // The own public key is polled last, as raw bytes, to find invitations sent by key alone.
    identities.emplace_back(reinterpret_cast<const char*>(own_public.data()), own_public.size());

    const std::string base = invite_url() + "?user=";
    for (const std::string& entry : identities) {
        // Identities cleared above are skipped here.
        if (entry.empty()) continue;
        const std::optional<sha1_hash> digest = digest_of(entry);
        if (!digest) continue;
        // Only the first poll_prefix_bits bits of the digest are sent as the user parameter.
        const std::string prefix = bytes_to_bit_string(
            std::string_view(reinterpret_cast<const char*>(digest->data()), digest->size()), poll_prefix_bits);

        // Every entry reads on from where the last poll stopped: a stamp moved on by one
        // entry's invitations would skip older ones filed under the next entry.
        std::string latest = start;
        for (std::size_t page = 0;; ++page) {
            // Checked before each request, so at most invite_poll_page_limit pages are fetched per
            // entry even when the server keeps advancing.
            if (page == invite_poll_page_limit) {
                log_error("invitation poll stopped after %zu pages", page);
                break;
            }
            BencodedDict reply;
            if (regserver_get(reply, http, base + prefix + "&latest=" + percent_encode_segment(latest)) != regserver_ok)
                break;
            const char* count_text = reply.get_string("count");
            if (!count_text) break;
            // A count that is not a number parses as 0, which ends paging once this page's results
            // are taken.
            const long long count = std::strtoll(count_text, nullptr, 10);

            bool advanced = false;
            std::size_t stamp_size = 0;
            const char* stamp = reply.get_string("latest", &stamp_size);
            if (stamp) {
                const std::string_view next(stamp, stamp_size);
                // A malformed stamp neither moves latest nor counts as progress, so paging ends
                // after this page.
                if (valid_invite_time_stamp(next)) {
                    // Progress means the server sent a stamp different from the one asked with.
                    advanced = next != latest;
                    latest.assign(next);
                    last_received = latest;
                } else {
                    log_error("ignoring a malformed time stamp from the invitation server");
                }
                const BencodedList* results = reply.get_list("results");
                // A missing results list yields no invitations but does not by itself stop paging.
                for (std::size_t i = 0; results && i < results->size(); ++i) {
                    std::size_t length = 0;
                    const char* text = results->get_string(i, &length);
                    if (!text) continue;
                    // Entries arrive as hex; ones that fail to decode or that the store reports as
                    // seen are skipped before any opening is tried.
                    std::optional<std::string> sealed = hex_decode(std::string_view(text, length));
                    if (!sealed || store.was_seen(*sealed)) continue;
                    invitation opened;
                    // Only invitations that open with the own keys are kept; the rest, including
                    // those meant for others sharing the prefix, are dropped without a log line
                    // here.
                    if (unbox_invitation_bytes(std::move(*sealed), own_public, own_secret, opened) == 0)
                        out.push_back(std::move(opened));
                }
            }
            // Asking again with the same time stamp would only bring the same page.
            if (count <= 0 || !advanced) break;
        }
    }

    // Written back even when every request failed, in which case it still equals start.
    store.time_stamp = last_received;
    return 0;
}
