// Invitations come from anyone who knows a public key: both payload readers, and opening
// with hostile certificates and messages behind two valid layers.
//
// First byte 0: the rest goes to both payload readers as it is.
// First byte 1: the rest is sealed as the payload itself and opened.
// First byte 2: the next byte is the certificate length; the certificate and then the
//               message are put in a well-formed dictionary, sealed and opened.
#include "core/foundation/core_config.h"
#include "core/server/invitation_seal.h"
#include "core/transport/halite_crypto.h"

#include <sodium.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

struct keys {
    public_key_t inviter_public, own_public, ephemeral_public;
    secret_key_t inviter_secret, own_secret, ephemeral_secret;

    keys()
    {
        if (sodium_init() < 0) std::abort();
        unsigned char seed[32];
        for (unsigned char i = 0; i < 3; ++i) {
            std::fill(seed, seed + sizeof seed, static_cast<unsigned char>(0x10 + i));
            public_key_t& p = i == 0 ? inviter_public : i == 1 ? own_public : ephemeral_public;
            secret_key_t& s = i == 0 ? inviter_secret : i == 1 ? own_secret : ephemeral_secret;
            crypto_box_seed_keypair(p.data(), s.data(), seed);
        }
        core_config config = core_config_defaults();
        unsigned char sign_public[32], sign_secret[64];
        std::fill(seed, seed + sizeof seed, 0x42);
        crypto_sign_seed_keypair(sign_public, sign_secret, seed);
        std::copy(sign_public, sign_public + 32, config.certificate_signing_key.begin());
        set_core_config(config);
    }
};

std::string bytes_of(const public_key_t& k)
{
    return std::string(reinterpret_cast<const char*>(k.data()), k.size());
}

std::string benc(const std::string& s)
{
    return std::to_string(s.size()) + ":" + s;
}

void seal_and_open(const keys& k, const std::string& payload)
{
    const halite_nonce nonce{};
    const std::string inner =
        bytes_of(k.inviter_public) + seal_blob(payload, k.own_public.data(), k.inviter_secret.data(), nonce);
    std::string sealed =
        bytes_of(k.ephemeral_public) + seal_blob(inner, k.own_public.data(), k.ephemeral_secret.data(), nonce);
    public_key_t inviter;
    std::string identity, message;
    open_invitation(sealed, k.own_public, k.own_secret, inviter, identity, message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const keys k;
    if (size == 0 || size > 4096) return 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0]) {
    case 0: {
        invitation_payload p;
        parse_invitation_payload(rest, p);
        invitation_payload q;
        parse_legacy_invitation_payload(rest, q);
        break;
    }
    case 1:
        seal_and_open(k, rest);
        break;
    case 2: {
        if (rest.empty()) return 0;
        const std::size_t cert_size = std::min<std::size_t>(static_cast<unsigned char>(rest[0]), rest.size() - 1);
        const std::string cert = rest.substr(1, cert_size);
        const std::string message = rest.substr(1 + cert_size);
        seal_and_open(k, "d" + benc("cert") + benc(cert) + benc("from") + benc(bytes_of(k.inviter_public)) +
                             benc("msg") + benc(message) + benc("to") + benc(bytes_of(k.own_public)) + "e");
        break;
    }
    default:
        break;
    }
    return 0;
}
