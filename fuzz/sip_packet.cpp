// Hostile SIP datagrams: the parser must fail cleanly or hand out ranges inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/communicator/sip_packet.h"

namespace {

void check_inside(const sip::packet::range& r, const char* begin, const char* end) {
    if (r.begin < begin || r.end > end || r.begin > r.end) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A copy of exactly the input bytes, so any read past the end is caught.
    std::vector<char> bytes(data, data + size);
    const char* begin = bytes.data();
    const char* end = begin + bytes.size();
    sip::packet p(bytes.empty() ? nullptr : begin, bytes.size(), false);
    try {
        std::string line = p.method() + p.uri() + p.version();
        (void)line;
    } catch (const sip::packet::parse_error&) {
    }
    try {
        for (const auto& h : p.headers()) {
            check_inside(h.name, begin, end);
            check_inside(h.value, begin, end);
        }
        check_inside(p.body(), begin, end);
        (void)p.header("content-length");
        p.set_header("X-Timestamp", "1");
        sip::packet copy(p);
        (void)copy.header("x-timestamp");
    } catch (const sip::packet::parse_error&) {
    }
    return 0;
}
