/*
 * Serves the registration endpoints for client tests over the loopback HTTPS server, keeping all
 * its state in members guarded by mutex_. Requests arrive through handle, which strips the query
 * and dispatches by method and path to signup, auth, find, summon or the inline invite and upload
 * branches. The setters and getters that tests call take the same mutex. A sign-up stores a
 * six-character code that auth must present once; auth then binds the identity to its key and
 * returns a signed certificate. summon blocks on summons_released_ while hold_summons(true) is in
 * force.
 */
#include "support/https/registration_test_server.h"

#include "core/bencoding/benc_entity.h"
#include "core/foundation/hex.h"
#include "core/foundation/sha1.h"
#include "support/https/bencoded_reply.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>

namespace tavlo::test {

namespace {

// Fixed seed: every test process signs with the same key.
std::array<std::uint8_t, 64> signing_secret_key()
{
    // The fixed seed makes crypto_sign_seed_keypair deterministic, so signing_public_key and auth
    // derive the same pair on every call without storing it.
    std::array<std::uint8_t, 32> seed;
    seed.fill(0x5a);
    std::array<std::uint8_t, 32> pk;
    std::array<std::uint8_t, 64> sk;
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    return sk;
}

// Returns the raw SHA-1 bytes as a binary string; find compares prefixes of this hash and reports
// it hex-encoded.
std::string raw_hash(const std::string& identity)
{
    const sha1_hash hash = sha1_digest(identity);
    return std::string(reinterpret_cast<const char*>(hash.data()), hash.size());
}

// Takes the value after the first "name=" past the '?' up to the next '&'. With no '&', find
// returns npos, the oversized count makes substr run to the end, and "?user=0101" gives "0101".
std::string query_value(const std::string& target, const std::string& name)
{
    const auto q = target.find('?');
    if (q == std::string::npos) return "";
    const std::string key = name + "=";
    std::size_t at = target.find(key, q);
    if (at == std::string::npos) return "";
    at += key.size();
    return target.substr(at, target.find('&', at) - at);
}

// The bytes of the one part of a multipart/form-data body.
std::string form_part(const recorded_request& request)
{
    const auto type = request.headers.find("content-type");
    if (type == request.headers.end()) return "";
    const auto b = type->second.find("boundary=");
    if (b == std::string::npos) return "";
    // The 9 skipped characters are "boundary="; the part ends at the CRLF before the next
    // delimiter, so that CRLF is not returned.
    const std::string boundary = "\r\n--" + type->second.substr(b + 9);
    // The part's own headers end at the first blank line, so its content starts 4 bytes later; any
    // missing piece yields an empty part.
    const auto start = request.body.find("\r\n\r\n");
    if (start == std::string::npos) return "";
    const auto end = request.body.find(boundary, start + 4);
    if (end == std::string::npos) return "";
    return request.body.substr(start + 4, end - start - 4);
}

}  // namespace

registration_test_server::registration_test_server(tls_identity identity)
{
    // libsodium must be initialised before the handlers call randombytes_uniform or sign; failure
    // aborts the test process.
    if (sodium_init() < 0) std::abort();
    http_ = std::make_unique<https_test_server>([this](const recorded_request& r) { return handle(r); }, identity);
}

registration_test_server::~registration_test_server()
{
    // Releases any summons still waiting before the HTTPS server is destroyed, so a handler
    // blocked in summon can return.
    hold_summons(false);
    http_.reset();
}

std::array<std::uint8_t, 32> registration_test_server::signing_public_key()
{
    const auto sk = signing_secret_key();
    std::array<std::uint8_t, 32> pk;
    // A libsodium Ed25519 secret key is the seed followed by the public key, so its last 32 bytes
    // are the public half.
    std::memcpy(pk.data(), sk.data() + 32, 32);
    return pk;
}

std::string registration_test_server::code_for(const std::string& identity) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = codes_.find(identity);
    return it == codes_.end() ? "" : it->second;
}

std::vector<std::string> registration_test_server::signups() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return signups_;
}

void registration_test_server::add_user(const std::string& identity, const std::string& key_hex)
{
    std::lock_guard<std::mutex> lock(mutex_);
    users_[identity] = {key_hex, raw_hash(identity)};
}

std::string registration_test_server::key_of(const std::string& identity) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = users_.find(identity);
    return it == users_.end() ? "" : it->second.key_hex;
}

void registration_test_server::set_find_min_bits(std::size_t bits)
{
    std::lock_guard<std::mutex> lock(mutex_);
    find_min_bits_ = bits;
}

void registration_test_server::set_summoners(std::vector<summoner_entry> summoners)
{
    std::lock_guard<std::mutex> lock(mutex_);
    summoners_ = std::move(summoners);
}

void registration_test_server::issue_for_key(std::optional<std::string> key)
{
    std::lock_guard<std::mutex> lock(mutex_);
    issue_key_ = std::move(key);
}

void registration_test_server::set_raw_certificate(std::optional<std::string> bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    raw_certificate_ = std::move(bytes);
}

std::vector<std::string> registration_test_server::summons() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return summons_;
}

void registration_test_server::hold_summons(bool hold)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        summons_held_ = hold;
    }
    // Notifies after dropping the lock; with hold false, every waiting summon wakes and returns.
    summons_released_.notify_all();
}

http_reply registration_test_server::summon(const recorded_request& request)
{
    std::unique_lock<std::mutex> lock(mutex_);
    summons_.push_back(request.body);
    // wait gives up mutex_ while blocked, so tests can still read summons() and release the hold;
    // the body is recorded first, so it is visible while held.
    summons_released_.wait(lock, [this] { return !summons_held_; });
    return status_only(1);
}

http_reply registration_test_server::handle(const recorded_request& request)
{
    const std::string path = request.target.substr(0, request.target.find('?'));
    if (request.method == "POST" && path == "/signup") return signup(request);
    if (request.method == "POST" && path == "/auth") return auth(request);
    if (request.method == "GET" && path == "/find") return find(query_value(request.target, "user"));
    if (path == "/invite") {
        if (request.method == "POST") return status_only(1);
        BencodedDict reply;
        reply.insert_int("status", 1);
        reply.insert_string("count", "0");
        reply.insert_string("latest", query_value(request.target, "latest").c_str());
        reply.insert_list("results");
        return {200, encode(reply)};
    }
    // The application's summons of people without the program: recorded, and answered.
    if (request.method == "POST" && path == "/summon") return summon(request);
    if (request.method == "POST" && path == "/upload") {
        std::lock_guard<std::mutex> lock(mutex_);
        // serial_ is also advanced by auth for certificate numbers, so upload ids need not be
        // consecutive: "p1", then "p3" after one certificate.
        const std::string id = "p" + std::to_string(++serial_);
        uploads_[id] = form_part(request);
        BencodedDict reply;
        reply.insert_int("status", 1);
        reply.insert_string("id", id.c_str());
        return {200, encode(reply)};
    }
    if (request.method == "GET") {
        std::lock_guard<std::mutex> lock(mutex_);
        // Any other GET is looked up as an upload id with the leading '/' dropped, so GET /p1
        // returns what upload p1 stored.
        const auto it = uploads_.find(path.substr(1));
        if (it != uploads_.end()) return {200, it->second};
    }
    return {404, ""};
}

http_reply registration_test_server::signup(const recorded_request& request)
{
    BencodedDict body;
    if (!BencEntity::parse(request.body.data(), body, request.body.data() + request.body.size())) {
        return status_only(-1);
    }
    const std::string id = body.get_std_string("id");
    if (id.empty()) return status_only(-1);
    static const char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::string code;
    // sizeof counts the terminating NUL, so the bound covers just the 32 letters and digits and
    // each of the six picks is uniform over them.
    for (int i = 0; i < 6; ++i) code += alphabet[randombytes_uniform(sizeof alphabet - 1)];
    std::lock_guard<std::mutex> lock(mutex_);
    // A repeated sign-up overwrites the earlier code, so only the latest one authenticates, while
    // signups_ keeps every attempt.
    codes_[id] = code;
    signups_.push_back(id);
    return status_only(1);
}

http_reply registration_test_server::auth(const recorded_request& request)
{
    BencodedDict body;
    if (!BencEntity::parse(request.body.data(), body, request.body.data() + request.body.size())) {
        return status_only(-1);
    }
    const std::string id = body.get_std_string("id");
    const std::string token = body.get_std_string("token");
    std::string key = body.get_std_string("pubkey");
    std::lock_guard<std::mutex> lock(mutex_);
    const auto code = codes_.find(id);
    // The key must be exactly 32 raw bytes; an unknown id, a wrong token or another length fails
    // with -1 and leaves the code in place.
    if (code == codes_.end() || code->second != token || key.size() != 32) return status_only(-1);
    // Erasing the code makes each token good for one auth only.
    codes_.erase(code);
    users_[id] = {hex_encode(key), raw_hash(id)};
    // The user stays bound to the key it sent; issue_key_ changes only the key named in the
    // certificate.
    if (issue_key_) key = *issue_key_;

    std::string certificate;
    if (raw_certificate_) {
        certificate = *raw_certificate_;
    } else {
        // The signed bytes are the key, the serial as eight big-endian bytes, one byte of id
        // length, then the id; serial 1 with id "abc" appends 00 00 00 00 00 00 00 01, 03 and
        // "abc".
        std::string signed_part = key;
        const std::uint64_t number = ++serial_;
        for (int shift = 56; shift >= 0; shift -= 8) signed_part += static_cast<char>(number >> shift);
        signed_part += static_cast<char>(id.size());
        signed_part += id;
        const auto sk = signing_secret_key();
        unsigned char signature[64];
        crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(signed_part.data()),
                             signed_part.size(), sk.data());
        // The certificate is the 64-byte detached signature followed by the signed bytes.
        certificate.assign(reinterpret_cast<const char*>(signature), sizeof signature);
        certificate += signed_part;
    }

    BencodedDict reply;
    reply.insert_int("status", 1);
    reply.insert_string("certificate", certificate.data(), certificate.size());
    BencodedList* list = reply.insert_list("summoners");
    for (const auto& s : summoners_) {
        BencodedDict* entry = list->append_dict();
        entry->insert_string("key", s.key_hex.c_str());
        entry->insert_string("nickname", s.nickname.c_str());
        if (s.from_id) entry->insert_string("from_id", s.from_id->c_str());
    }
    return {200, encode(reply)};
}

http_reply registration_test_server::find(const std::string& bits)
{
    // Prefixes are strings of '0' and '1' of 1 to 160 characters, 160 being the bit length of a
    // SHA-1 hash; anything else gets -1.
    if (bits.empty() || bits.size() > 160 || bits.find_first_not_of("01") != std::string::npos) {
        return status_only(-1);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // A well-formed but too short prefix gets status -2 with a message rather than the -1 of a
    // malformed one.
    if (bits.size() < find_min_bits_) {
        BencodedDict reply;
        reply.insert_int("status", -2);
        reply.insert_string("msg", "prefix too short");
        return {200, encode(reply)};
    }
    BencodedDict reply;
    reply.insert_int("status", 1);
    BencodedDict* results = reply.insert_dict("results");
    for (const auto& [identity, user] : users_) {
        // A user matches when its hash rendered to bits.size() bits equals the prefix; results map
        // the hash in hex to the key in hex.
        if (bytes_to_bit_string(user.hash, bits.size()) != bits) continue;
        results->insert_string(hex_encode(user.hash).c_str(), user.key_hex.c_str());
    }
    return {200, encode(reply)};
}

}  // namespace tavlo::test
