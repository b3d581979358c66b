// Feeds arbitrary bytes to the bencoding parser. Whatever parses must be
// written back in a form that parses to the same encoding, and a reported
// element range must lie inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/bencoding/benc_entity.h"
#include "core/bencoding/benc_parser.h"

namespace {

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::vector<const char*> paths = {"a\0v\0", "r\0v\0"};
    const unsigned char* start = nullptr;
    const unsigned char* end = nullptr;
    BencEntity value;
    const unsigned char* after = BencEntity::parse_with_element_ranges(data, value, data + size, paths, &start, &end);
    if (!after) {
        check(value.type == BencEntity::kNone);
        return 0;
    }
    check(after > data && after <= data + size);
    check((start == nullptr) == (end == nullptr));
    if (start) {
        check(start >= data && start < end && end <= after);
        // The range holds exactly one value.
        BencEntity list;
        std::vector<unsigned char> wrapped{'l'};
        wrapped.insert(wrapped.end(), start, end);
        wrapped.push_back('e');
        check(BencEntity::parse_whole(wrapped.data(), wrapped.size(), list));
    }

    size_t len = 0;
    unsigned char* out = BencEntity::serialize(value, &len);
    BencEntity back;
    check(BencEntity::parse_whole(out, len, back));
    size_t len2 = 0;
    unsigned char* out2 = BencEntity::serialize(back, &len2);
    check(len == len2 && std::memcmp(out, out2, len) == 0);

    BencEntity copy;
    copy.copy_from(value);
    size_t len3 = 0;
    unsigned char* out3 = BencEntity::serialize(copy, &len3);
    check(len == len3 && std::memcmp(out, out3, len) == 0);

    std::free(out);
    std::free(out2);
    std::free(out3);
    return 0;
}
