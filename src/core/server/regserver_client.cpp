/*
 * Runs the short bencoded exchanges with the registration server and turns each reply into a
 * status. Sign-up, find, multi-find and auth normalise the identity and call write_ca_file before
 * their request is made; regserver_post and regserver_get send the request and pass the body
 * through read_reply. A find asks by a growing bit prefix of the identity's SHA-1: 10 bits for one
 * identity, 13 for several, up to all 160, and stops once the server answers ok. A multi-find
 * issues one pipelined GET per identity still waiting in each round. write_ca_file keeps its state
 * in statics under a mutex, so the file is rewritten only when the PEM or the directory changes.
 */
#include "core/server/regserver_client.h"

#include "core/bencoding/benc_entity.h"
#include "core/foundation/configuration_directory.h"
#include "core/foundation/core_config.h"
#include "core/foundation/hex.h"
#include "core/foundation/log.h"
#include "core/foundation/sha1.h"
#include "core/server/bencode_buffer.h"
#include "core/server/curl_download.h"
#include "core/server/curl_download_pipelined.h"
#include "core/server/identity_normalisation.h"
#include "core/settings/masked_identity.h"
#include "core/settings/user_certificate.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

namespace {

// Starting prefix widths in bits. Each find widens the prefix by one bit per round until it
// reaches hash_bits, the full SHA-1.
constexpr std::size_t find_first_bits = 10;
constexpr std::size_t multi_find_first_bits = 13;
constexpr std::size_t hash_bits = 160;
// Sizes of the stack buffers that hold request bodies. A body that does not fit makes
// put_last_value return null, and the call returns 6.
constexpr std::size_t signup_body_size = 300;
constexpr std::size_t auth_body_size = 1024;
// Upper bound on the certificate auth accepts, checked before parsing.
constexpr std::size_t certificate_max_size = 360;

// The endpoint name, with any query it carries such as "find?user=", is appended as it stands to
// the configured URL.
std::string endpoint(const char* name)
{
    return current_core_config().registration_url + name;
}

// The raw SHA-1 bytes. Callers either hex-encode them to look up a result or take a bit prefix of
// them for a find URL.
std::string hash_bytes(const std::string& normalised_identity)
{
    const sha1_hash hash = sha1_digest(normalised_identity);
    return std::string(hash.begin(), hash.end());
}

// Only the first bits of the hash go to the server. For example, bits = 10 asks by a 10-bit prefix
// shared by many identities.
std::string find_url(const std::string& hash, std::size_t bits)
{
    return endpoint("find?user=") + bytes_to_bit_string(hash, bits);
}

// Any failure collapses to -255: an empty body, a failed parse, a non-dictionary, or a missing or
// non-integer status. Otherwise the status comes back unchecked, so it may be 0 or any other
// value, and callers must handle that.
int read_reply(BencodedDict& reply, const std::string& body)
{
    if (body.empty() || !BencEntity::parse(body.data(), reply, body.data() + body.size())) return regserver_no_reply;
    if (reply.type != BencEntity::kDict) return regserver_no_reply;
    const BencEntity* status = reply.get("status");
    if (!status || (status->type != BencEntity::kInt && status->type != BencEntity::kInt64)) {
        return regserver_no_reply;
    }
    return reply.get_int("status", regserver_no_reply);
}

// The text stored under the hash in a find reply's "results", when it is a key.
bool result_key(const BencodedDict* results, const std::string& hash_hex, std::string& key)
{
    // Results are keyed by the 40-digit hex of the full hash, not by the prefix that was asked.
    if (!results) return false;
    std::size_t length = 0;
    const char* text = results->get_string(hash_hex.c_str(), &length);
    if (!text) return false;
    // strnlen stops at an embedded NUL, so a value with a NUL inside comes out shorter and fails
    // the 64-digit check.
    std::string value(text, strnlen(text, length));
    // Only a well-formed key may reach a contact list.
    if (value.size() != 64 || !hex_decode(value)) {
        log_error("find: ignoring a result that is not a key");
        return false;
    }
    key = std::move(value);
    return true;
}

}  // namespace

// Returns true only on failure. The config and directory are read before the lock, and a repeat
// call with both unchanged returns false without touching the disk.
bool write_ca_file()
{
    static std::mutex mutex;
    static std::string written_directory;
    static std::string written_pem;
    // The pid plus this counter gives each attempt its own temporary name, so concurrent processes
    // or retries never write the same file.
    static std::atomic<unsigned> serial{0};

    const std::string pem = current_core_config().ca_certificates_pem;
    const std::string directory = get_configuration_directory();
    std::lock_guard<std::mutex> lock(mutex);
    if (directory == written_directory && pem == written_pem) return false;

    // Readers see the old file or the new one, never half of it.
    const std::string path = directory + "velmora.crt";
    const std::string temporary =
        path + ".tmp" + std::to_string(::getpid()) + "." + std::to_string(serial.fetch_add(1));
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(pem.data(), static_cast<std::streamsize>(pem.size()));
        out.close();
        // Checked after close so that errors raised when close flushes the stream are caught as
        // well.
        if (!out) {
            std::remove(temporary.c_str());
            log_error("failed to write the CA file");
            return true;
        }
    }
    // rename replaces any existing file in one step. On failure the temporary file is removed so
    // none is left behind.
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        log_error("failed to write the CA file");
        return true;
    }
    // Recorded only after success, so a failed write is attempted again on the next call.
    written_directory = directory;
    written_pem = pem;
    return false;
}

// The reply limit is set before every request. Any nonzero result from post becomes -255, and the
// reply is left unparsed.
int regserver_post(BencodedDict& reply, curl_download_i& http, const std::string& url, const char* body,
                   std::size_t length)
{
    std::string text;
    http.set_reply_limit(regserver_reply_limit);
    if (http.post(url, body, length, text, true, 0) != 0) return regserver_no_reply;
    return read_reply(reply, text);
}

int regserver_get(BencodedDict& reply, curl_download_i& http, const std::string& url)
{
    std::string text;
    http.set_reply_limit(regserver_reply_limit);
    if (http.get(url, text, true) != 0) return regserver_no_reply;
    return read_reply(reply, text);
}

// replies is cleared first, and an empty URL list returns 0 without a request. On success
// replies[i] matches urls[i]. On a bad reply the vector holds only the replies up to and including
// that one.
int regserver_get_many(std::vector<std::unique_ptr<BencodedDict>>& replies, curl_download_pipelined_i& http,
                       const std::vector<std::string>& urls)
{
    replies.clear();
    if (urls.empty()) return 0;
    std::vector<std::string> texts(urls.size());
    http.set_reply_limit(regserver_reply_limit);
    for (std::size_t i = 0; i < urls.size(); ++i) {
        // Each URL writes into its own texts slot, which perform_all fills. The last argument is
        // true only for the final URL.
        const int added = http.add(urls[i], texts[i], true, nullptr, i + 1 == urls.size());
        if (added != 0) {
            log_error("curl::add failed: %d", added);
            return regserver_no_reply;
        }
    }
    const int performed = http.perform_all();
    if (performed != 0) {
        log_error("curl:perform failed: %d", performed);
        return regserver_no_reply;
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
        replies.push_back(std::make_unique<BencodedDict>());
        const int status = read_reply(*replies.back(), texts[i]);
        if (status == regserver_no_reply) {
            log_error("invalid regserver response: \"%s\"", texts[i].c_str());
            return regserver_no_reply;
        }
        // A status of -2 is accepted here so that multi-find can ask for that identity again with
        // one more bit.
        if (status != regserver_ok && status != regserver_longer_prefix) {
            log_error("invalid regserver response: %d \"%s\"", status, texts[i].c_str());
            // A status of 0 would read as every reply being there.
            return status == 0 ? regserver_no_reply : status;
        }
    }
    return 0;
}

std::string identity_hash_hex(const std::string& normalised_identity)
{
    return hex_encode(hash_bytes(normalised_identity));
}

// The body is "d", "id", then the identity, closed by "e". Any status other than ok, including no
// reply, gives 5.
int regserver_signup(curl_download_i& http, const std::string& identity)
{
    write_ca_file();
    std::string id = identity;
    if (!normalize_identity(id)) return 6;
    log_info("signup id %s", masked_identity(id).c_str());

    char body[signup_body_size];
    bencode_buffer writer(body, sizeof body);
    writer.put_char('d');
    writer.put_key("id");
    // The returned pointer marks the end of the body; null means the body did not fit in
    // signup_body_size.
    const char* end = writer.put_last_value(id.data(), id.size(), 'e');
    if (!end) return 6;

    BencodedDict reply;
    if (regserver_post(reply, http, endpoint("signup"), body, static_cast<std::size_t>(end - body)) == regserver_ok) {
        log_info("Signup done!");
        return 0;
    }
    log_error("Signup fails!");
    return 5;
}

int regserver_find(curl_download_i& http, const std::string& identity, std::string& output)
{
    write_ca_file();
    output.clear();
    std::string id = identity;
    if (!normalize_identity(id)) return 6;
    const std::string hash = hash_bytes(id);

    int status = 0;
    std::unique_ptr<BencodedDict> answer;
    // Any status other than 1, -1 or -255, such as -2, asks again with one more bit. If 160 bits
    // pass without an ok reply, answer stays null.
    for (std::size_t bits = find_first_bits; bits <= hash_bits; ++bits) {
        const std::string url = find_url(hash, bits);
        log_info("find: %s", url.c_str());
        auto reply = std::make_unique<BencodedDict>();
        status = regserver_get(*reply, http, url);
        if (status == regserver_ok) {
            log_info("find: success");
            answer = std::move(reply);
            break;
        }
        if (status == regserver_failed || status == regserver_no_reply) {
            log_error("find: failed, status: %d", status);
            break;
        }
    }
    // This maps -1, -255, or a negative status still standing after 160 bits to 5. A non-negative
    // status without an ok reply reaches the null results and gives 7.
    if (status < 0) return 5;
    const BencodedDict* results = answer ? answer->get_dict("results") : nullptr;
    if (!results) return 7;
    std::string key;
    if (!result_key(results, hex_encode(hash), key)) return 2;
    log_info("found %s", key.c_str());
    output = key;
    return 0;
}

// Every identity is checked before output is touched, so 6 leaves output as the caller passed it.
int regserver_multi_find(curl_download_pipelined_i& http, const std::vector<std::string>& identities,
                         std::vector<std::string>& output)
{
    write_ca_file();
    std::vector<std::string> normalised = identities;
    for (std::string& id : normalised) {
        if (!normalize_identity(id)) return 6;
    }
    output.assign(identities.size(), std::string());

    struct pending {
        std::size_t index;
        std::string hash;
    };
    std::vector<pending> waiting;
    waiting.reserve(normalised.size());
    for (std::size_t i = 0; i < normalised.size(); ++i) waiting.push_back({i, hash_bytes(normalised[i])});

    // waiting[i], urls[i] and replies[i] stay aligned within a round. Only identities that drew -2
    // go on to the next width.
    for (std::size_t bits = multi_find_first_bits; bits <= hash_bits; ++bits) {
        // An ok reply without a usable key leaves its text empty and is not asked again. Returning
        // 0 therefore means every identity got an ok reply, not that every key was found.
        if (waiting.empty()) return 0;
        std::vector<std::string> urls;
        urls.reserve(waiting.size());
        for (const pending& p : waiting) {
            urls.push_back(find_url(p.hash, bits));
            log_info("  multi-find: %s", urls.back().c_str());
        }
        log_info("issue %d remaining", static_cast<int>(waiting.size()));
        std::vector<std::unique_ptr<BencodedDict>> replies;
        const int result = regserver_get_many(replies, http, urls);
        // Any error from regserver_get_many ends the search. Keys found in earlier rounds stay in
        // output.
        if (result != 0) return result;

        std::vector<pending> still;
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            const BencodedDict& reply = *replies[i];
            const int status = reply.get_int("status", regserver_no_reply);
            // regserver_get_many already rejected every other status, so a non-ok status here is
            // -2.
            if (status != regserver_ok) {
                const std::string message = reply.get_std_string("msg");
                log_info("  result [status: %d msg: \"%s\"]", status, message.c_str());
                still.push_back(std::move(waiting[i]));
                continue;
            }
            std::string key;
            if (result_key(reply.get_dict("results"), hex_encode(waiting[i].hash), key)) {
                log_info("  result %s -> %s", urls[i].c_str(), key.c_str());
                output[waiting[i].index] = std::move(key);
            }
        }
        waiting = std::move(still);
    }
    return waiting.empty() ? 0 : 2;
}

// The identity, code and 32-byte public key go into one bencoded body. The server answer then
// fills the certificate and appends to summoners, which is not cleared first.
int regserver_auth(curl_download_i& http, const std::string& identity, const std::string& code,
                   const unsigned char* public_key, user_certificate& certificate, std::vector<summoner>& summoners,
                   std::string* normalised_identity)
{
    std::string id = identity;
    if (!normalize_identity(id)) return 6;

    char body[auth_body_size];
    bencode_buffer writer(body, sizeof body);
    writer.put_char('d');
    writer.put_key("id");
    writer.put_value(id.data(), id.size());
    writer.put_key("token");
    writer.put_value(code.data(), code.size());
    writer.put_key("pubkey");
    // Exactly 32 bytes are read from public_key, so the caller must supply at least that many.
    const char* end = writer.put_last_value(public_key, 32, 'e');
    if (!end) {
        log_error("user id and/or token are too long");
        return 6;
    }
    if (normalised_identity) *normalised_identity = id;

    write_ca_file();
    BencodedDict reply;
    const int status = regserver_post(reply, http, endpoint("auth"), body, static_cast<std::size_t>(end - body));
    // The body holds the verification code.
    std::memset(body, 0, sizeof body);
    if (status != regserver_ok) {
        log_error("Verification fails!\r\n The reg server returned a status of %i.", status);
        // No answer says nothing about the code: the user should retry, not retype it.
        return status == regserver_no_reply ? 5 : 8;
    }
    std::size_t length = 0;
    const char* bytes = reply.get_string("certificate", &length);
    // The size is checked before parsing, so an oversized string never reaches certificate.parse.
    if (!bytes || length > certificate_max_size) {
        log_error("The size of the certificate returned from the server is not valid");
        return 8;
    }
    // The length must equal the header plus the parsed identity, so trailing bytes after the
    // certificate are refused.
    if (!certificate.parse(reinterpret_cast<const std::uint8_t*>(bytes), length) ||
        length != user_certificate::header_size + certificate.identity.size()) {
        log_error("malformed certificate");
        return 8;
    }
    // Malformed entries are skipped without failing the call: not a dictionary, a key that is not
    // 64 hex digits, or an empty nickname. A missing from_id gives an empty identity.
    if (const BencodedList* list = reply.get_list("summoners")) {
        for (std::size_t i = 0; i < list->size(); ++i) {
            const BencodedDict* entry = list->get_dict(i);
            if (!entry) continue;
            const std::string key_hex = entry->get_std_string("key");
            const std::string nickname = entry->get_std_string("nickname");
            if (key_hex.size() != 64 || nickname.empty()) continue;
            const auto key = hex_decode(key_hex);
            if (!key) continue;
            summoners.push_back({*key, nickname, entry->get_std_string("from_id")});
        }
    }
    log_info("Verification done!");
    return 0;
}
