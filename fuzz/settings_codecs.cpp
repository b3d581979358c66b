// The readers of the settings layer that see bytes from disk or from the application:
// hashed-file bencoding with its checksum trailer, and user certificates.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/bencoding/benc_entity.h"
#include "core/settings/hashed_file.h"
#include "core/settings/user_certificate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    BencodedDict dict;
    try {
        parse_hashed_bencoding(dict, data, size);
    } catch (const file_damaged_error&) {
    }

    user_certificate certificate;
    if (certificate.parse(data, size)) {
        std::uint8_t buffer[user_certificate::max_size + 1];
        const int written = certificate.serialize(buffer, sizeof buffer);
        if (written < 0 || std::memcmp(buffer, data, static_cast<std::size_t>(written)) != 0) __builtin_trap();
        std::uint8_t key[32] = {};
        (void)certificate.verify(key);
    }
    return 0;
}
