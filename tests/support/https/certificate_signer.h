#pragma once

#include "core/settings/user_certificate.h"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>

namespace tavlo::test {

// A registration server's certificate signing, with a key pair made for this run.
struct certificate_signer {
    std::array<unsigned char, 32> public_key;
    std::array<unsigned char, 64> secret_key;
    certificate_signer() { crypto_sign_keypair(public_key.data(), secret_key.data()); }

    user_certificate certify(const public_key_t& key, const std::string& identity, std::uint64_t number = 7) const
    {
        user_certificate c;
        c.public_key = key;
        c.number = number;
        c.identity = identity;
        std::uint8_t bytes[user_certificate::max_size];
        const int size = c.serialize(bytes, sizeof bytes);
        crypto_sign_detached(c.signature.data(), nullptr, bytes + 64, static_cast<unsigned long long>(size) - 64,
                             secret_key.data());
        return c;
    }

    // Raw certificate bytes with a valid signature over whatever follows it.
    std::string sign_raw(const std::string& body) const
    {
        std::string out(64, '\0');
        crypto_sign_detached(reinterpret_cast<unsigned char*>(out.data()), nullptr,
                             reinterpret_cast<const unsigned char*>(body.data()), body.size(), secret_key.data());
        return out + body;
    }
};

}  // namespace tavlo::test
