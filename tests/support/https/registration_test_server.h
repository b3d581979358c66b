#pragma once

#include "support/https/https_test_server.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tavlo::test {

// One summoner in the auth reply, written as given (so tests can send bad ones).
struct summoner_entry {
    std::string key_hex;
    std::string nickname;
    std::optional<std::string> from_id;
};

// A registration server on the loopback HTTPS server, speaking bencoding:
//   POST signup  {"id"}                   sends (records) a verification code
//   POST auth    {"id","token","pubkey"}   any key order; issues a certificate signed by
//                                          the test signing key and lists the summoners
//   GET  find?user=<bits>                  -2 while the prefix is shorter than the
//                                          minimum, then the users whose hash matches
//   POST invite, GET invite?...            accepted and recorded; polls find nothing
//   POST upload (form)                     stored; GET <id> serves the bytes back
//   POST summon (form)                     recorded; answered 200 (after release while held)
class registration_test_server {
public:
    explicit registration_test_server(tls_identity identity = tls_identity::good);
    ~registration_test_server();

    https_test_server& http() { return *http_; }
    std::string base_url() const { return http_->base_url(); }

    // The test signing key's public half, for the client's configuration.
    static std::array<std::uint8_t, 32> signing_public_key();

    // The code last sent to an identity (as the server received the identity), "" if none.
    std::string code_for(const std::string& identity) const;
    // The identities of the sign-ups, in order.
    std::vector<std::string> signups() const;
    // A user find answers with: the identity (normalised) and the key as 64 hex digits.
    void add_user(const std::string& identity, const std::string& key_hex);
    // The key (64 hex digits) an identity is bound to, "" if none.
    std::string key_of(const std::string& identity) const;
    void set_find_min_bits(std::size_t bits);
    void set_summoners(std::vector<summoner_entry> summoners);
    // The next certificates name this 32-byte key instead of the one asked for.
    void issue_for_key(std::optional<std::string> key);
    // The next auth replies carry these certificate bytes as they are.
    void set_raw_certificate(std::optional<std::string> bytes);
    // The bodies of the summons received, in order.
    std::vector<std::string> summons() const;
    // While held, a summons is recorded but not answered; every other request waits behind
    // it. Released at the latest when the server goes.
    void hold_summons(bool hold);

private:
    http_reply handle(const recorded_request& request);
    http_reply signup(const recorded_request& request);
    http_reply auth(const recorded_request& request);
    http_reply find(const std::string& bits);
    http_reply summon(const recorded_request& request);

    mutable std::mutex mutex_;
    std::condition_variable summons_released_;
    bool summons_held_ = false;
    std::vector<std::string> summons_;
    std::map<std::string, std::string> codes_;
    std::vector<std::string> signups_;
    struct registered {
        std::string key_hex;
        std::string hash;  // SHA-1 of the identity, raw
    };
    std::map<std::string, registered> users_;  // by identity
    std::size_t find_min_bits_ = 16;
    std::vector<summoner_entry> summoners_;
    std::optional<std::string> issue_key_;
    std::optional<std::string> raw_certificate_;
    std::map<std::string, std::string> uploads_;
    std::uint64_t serial_ = 0;
    std::unique_ptr<https_test_server> http_;
};

}  // namespace tavlo::test
