// Hostile registration-server replies to every exchange the client makes: sign-up, find
// (with its growing prefix), the pipelined multi-find and verification with its certificate
// and summoners. The first byte picks the exchange; each reply is the next piece of the
// input. Every call must return one of its result codes and fill only what it promises.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/bencoding/benc_entity.h"
#include "core/foundation/hex.h"
#include "core/foundation/sha1.h"
#include "core/server/regserver_client.h"
#include "core/settings/user_certificate.h"
#include "fuzz_support.h"
#include "scripted_http.h"

namespace {

using tavlo::fuzz::provider_piece;

const std::string alice = "email:alice@example.com";
const std::string bob = "email:bob@example.com";
// Only the first three bytes are set and the rest stay zero; the auth exchange passes this key,
// and the seed certificate carries it as its public key.
const unsigned char our_key[32] = {1, 2, 3};

void require(bool condition)
{
    if (!condition) std::abort();
}

// Checks for 64 characters that hex_decode accepts, which is a 32-byte key written in hex.
bool is_key_text(const std::string& text)
{
    return text.size() == 64 && hex_decode(text).has_value();
}

// The seed find replies key their results dictionary by this hex of the identity's SHA-1.
std::string hash_hex(const std::string& identity)
{
    const sha1_hash hash = sha1_digest(identity);
    return hex_encode(hash.data(), hash.size());
}

void write_seeds()
{
    using tavlo::fuzz::bencode;
    // Sixty-four 'b' characters are valid hex, so this key passes is_key_text.
    const std::string key_hex(64, 'b');

    BencodedDict ok;
    ok.insert_int("status", 1);
    BencodedDict longer;
    // Status -2 with a message; the seeds put it before a found reply, so the client's next
    // request reads that reply.
    longer.insert_int("status", -2);
    longer.insert_string("msg", "longer prefix");

    BencodedDict found;
    found.insert_int("status", 1);
    found.insert_dict("results")->insert_string(hash_hex(alice), key_hex);
    BencodedDict found_bob;
    found_bob.insert_int("status", 1);
    found_bob.insert_dict("results")->insert_string(hash_hex(bob), std::string(64, 'c'));

    user_certificate certificate;
    certificate.public_key = public_key_t::from_bytes(
        std::string_view(reinterpret_cast<const char*>(our_key), sizeof our_key));
    certificate.number = 7;
    certificate.identity = alice;
    std::uint8_t buffer[user_certificate::max_size + 1];
    // The buffer holds one byte beyond max_size, and only the returned size goes into the reply.
    const int size = certificate.serialize(buffer, sizeof buffer);
    BencodedDict verified;
    verified.insert_int("status", 1);
    verified.insert_string("certificate", reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(size));
    // Each summoner entry has a hex key, a nickname and the identity it came from.
    BencodedDict* summoner = verified.insert_list("summoners")->append_dict();
    summoner->insert_string("key", key_hex);
    summoner->insert_string("nickname", "Bob");
    summoner->insert_string("from_id", bob);

    // Each seed begins with its exchange selector (data[0] % 4), followed by the replies in the
    // order the client consumes them.
    tavlo::fuzz::write_seed("signup", std::string(1, '\0') + provider_piece(bencode(ok)));
    tavlo::fuzz::write_seed("find_after_longer",
                            std::string(1, '\x01') + provider_piece(bencode(longer)) + provider_piece(bencode(found)));
    // Three replies: alice found, a longer-prefix status, then bob found.
    tavlo::fuzz::write_seed("multi_find", std::string(1, '\x02') + provider_piece(bencode(found)) +
                                              provider_piece(bencode(longer)) + provider_piece(bencode(found_bob)));
    tavlo::fuzz::write_seed("auth", std::string(1, '\x03') + provider_piece(bencode(verified)));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tavlo::fuzz::private_configuration_directory();
    tavlo::fuzz::write_seeds_if_asked(write_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // An empty input has no selector byte.
    if (size < 1 || size > 4096) return 0;
    FuzzedDataProvider input(data + 1, size - 1);
    // Replies come from the same provider that read nothing yet, so an input that runs out makes
    // the next exchange fail.
    tavlo::fuzz::scripted_http http(input);
    switch (data[0] % 4) {
    case 0: {
        const int result = regserver_signup(http, alice);
        require(result == 0 || result == 5);
        break;
    }
    case 1: {
        std::string key;
        const int result = regserver_find(http, alice, key);
        // A success must give a key in hex; any other result must leave the key empty.
        require(result == 0 ? is_key_text(key) : key.empty());
        break;
    }
    case 2: {
        std::vector<std::string> keys;
        // Any code may come back: a server status other than 1 and -2 is returned as it is.
        (void)regserver_multi_find(http, {alice, bob}, keys);
        // One entry per identity asked for, whatever the result.
        require(keys.size() == 2);
        for (const std::string& key : keys) require(key.empty() || is_key_text(key));
        break;
    }
    default: {
        user_certificate certificate;
        std::vector<summoner> summoners;
        const int result = regserver_auth(http, alice, "CODE", our_key, certificate, summoners);
        require(result == 0 || result == 5 || result == 8);
        // A summoner's hex key must come back decoded to 32 bytes, and it must have a nickname.
        for (const summoner& s : summoners) require(s.key.size() == 32 && !s.nickname.empty());
        break;
    }
    }
    return 0;
}
