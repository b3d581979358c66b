#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class BencodedDict;
class curl_download_i;
class curl_download_pipelined_i;
struct user_certificate;

// Short bencoded exchanges with the registration server: sign-up of an identity, its
// verification ("auth"), and finding users by a growing prefix of their identity's
// SHA-1 so that the server never learns whom we look for.

// Reply statuses.
constexpr int regserver_ok = 1;
constexpr int regserver_failed = -1;
constexpr int regserver_longer_prefix = -2;
constexpr int regserver_no_reply = -255;

// Largest reply body the client reads.
constexpr std::size_t regserver_reply_limit = 1u << 20;

// One user who summoned the verified identity.
struct summoner {
    std::string key;       // 32 raw bytes
    std::string nickname;  // never empty
    std::string identity;  // may be empty
};

// Writes the CA certificates in force to "velmora.crt" in the configuration directory
// (atomically; again only when they or the directory changed). True when writing failed.
bool write_ca_file();

// The reply's "status", or -255 when the exchange failed or the body is no dictionary
// with an integer status. The reply is filled from the body.
int regserver_post(BencodedDict& reply, curl_download_i& http, const std::string& url, const char* body,
                   std::size_t length);
int regserver_get(BencodedDict& reply, curl_download_i& http, const std::string& url);
// One GET per URL over one connection; one reply per URL. 0 when every reply has status 1
// or -2; -255 when a request cannot be made; else the first other status (or -255 for a
// reply that is no dictionary or has status 0).
int regserver_get_many(std::vector<std::unique_ptr<BencodedDict>>& replies, curl_download_pipelined_i& http,
                       const std::vector<std::string>& urls);

// 0 signed up; 5 not accepted; 6 invalid or too long identity.
int regserver_signup(curl_download_i& http, const std::string& identity);

// 0 found (output holds the registered key, 64 hex digits); 2 no entry; 5 failed; 6 invalid
// identity; 7 no results in the last reply.
int regserver_find(curl_download_i& http, const std::string& identity, std::string& output);

// Output holds one text per identity, in order, empty when not found. 0 all answered;
// 2 some unanswered after 160 bits; 6 an identity is invalid; else regserver_get_many's.
int regserver_multi_find(curl_download_pipelined_i& http, const std::vector<std::string>& identities,
                         std::vector<std::string>& output);

// 0 verified: the certificate and the summoners are filled; 5 no answer from the server;
// 6 invalid identity, or identity and code too long; 8 refused or unusable certificate. normalised_identity, when given,
// receives the identity as it was sent.
int regserver_auth(curl_download_i& http, const std::string& identity, const std::string& code,
                   const unsigned char* public_key, user_certificate& certificate, std::vector<summoner>& summoners,
                   std::string* normalised_identity = nullptr);

// The 40 lower-case hex digits of the SHA-1 of a normalised identity.
std::string identity_hash_hex(const std::string& normalised_identity);
