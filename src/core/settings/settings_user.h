#pragma once

#include <string>
#include <vector>

#include "core/foundation/key_handle.h"
#include "core/settings/user_certificate.h"

// An identity verified for a local user: "phone:<number>" or "email:<address>".
struct user_identity {
    std::string id;
    user_certificate certificate;
};

struct user_key_pair {
    secret_key_t secret_key;
    public_key_t public_key;
};

// A local user: the Curve25519 key pair (the public key is derived, never stored) and
// the verified identities.
struct settings_user {
    secret_key_t secret_key;
    public_key_t public_key;
    std::vector<user_identity> identities;
};
