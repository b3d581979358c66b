#pragma once

#include "core/bencoding/benc_entity.h"
#include "support/https/https_test_server.h"

#include <cstdlib>
#include <string>

namespace tavlo::test {

// The bencoded bytes of a value, as the loopback servers put them in a reply body.
inline std::string encode(const BencEntity& value)
{
    std::size_t length = 0;
    unsigned char* bytes = BencEntity::serialize(value, &length);
    std::string text(reinterpret_cast<const char*>(bytes), length);
    std::free(bytes);
    return text;
}

// A reply that carries nothing but its "status".
inline http_reply status_only(int status)
{
    BencodedDict reply;
    reply.insert_int("status", status);
    return {200, encode(reply)};
}

}  // namespace tavlo::test
