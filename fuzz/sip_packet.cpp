// Hostile SIP datagrams: the parser must fail cleanly or hand out ranges inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/communicator/sip_packet.h"
#include "core/communicator/sip_rewrite.h"
#include "core/communicator/sip_texts.h"

namespace {

// Aborts, so the fuzzer records a crash, when a range starts before the input, ends past it, or
// runs backwards with begin after end; an empty range whose begin equals its end passes.
void check_inside(const sip::packet::range& r, const char* begin, const char* end) {
    if (r.begin < begin || r.end > end || r.begin > r.end) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A copy of exactly the input bytes, so any read past the end is caught.
    std::vector<char> bytes(data, data + size);
    const char* begin = bytes.data();
    const char* end = begin + bytes.size();
    // An empty input goes in as a null pointer with size 0 instead of the vector's data pointer.
    sip::packet p(bytes.empty() ? nullptr : begin, bytes.size(), false);
    try {
        // The request line is read in its own try block, so a parse error here does not skip the
        // header, body and rewrite checks below.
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
        // A header is added under a mixed-case name and then looked up on the copy in lowercase.
        p.set_header("X-Timestamp", "1");
        sip::packet copy(p);
        (void)copy.header("x-timestamp");

        // The rewriting the core does for a peer and for the local agent.
        const std::string user = sip_user_of(p.header("to"));
        const std::string from = replace_sip_user(p.header("from"), user);
        const std::string contact = replace_contact_host(p.header("contact"), 7013);
        const std::string via = replace_via_host(p.header("via"), 7013);
        (void)sdp_media_ports(p);
        char out[2000];
        // The callback swaps in the rewritten From, Contact and Via values, and its result decides
        // whether a header is written: every header except x-created is kept.
        const int n = rewrite_serialize(
            p, out, sizeof out,
            [&](const std::string& name, std::string& value) {
                if (name == "from") value = from;
                if (name == "contact") value = contact;
                if (name == "via") value = via;
                return name != "x-created";
            },
            copy_body, angle_uri(p.uri()));
        // The result must be a length from 0 up to the 2000-byte buffer; anything else aborts.
        if (n < 0 || n > static_cast<int>(sizeof out)) std::abort();
        char response[2000];
        // A response is built from the same hostile headers, with status 513 and
        // sip_too_large_reason, and its length is held to the same bounds as the rewrite's.
        const int r = make_response(p.headers(), 513, sip_too_large_reason, 5, response, sizeof response, 7);
        if (r < 0 || r > static_cast<int>(sizeof response)) std::abort();
    } catch (const sip::packet::parse_error&) {
    }
    return 0;
}
