/*
 * Tests the DHT blob codec. dht_blob_write turns a list of dht_blob_entry records into a bencoded
 * list of dictionaries, and dht_blob_read parses such text back, skipping whatever is malformed.
 * The helpers build IPv4 endpoints, their 6-byte compact forms, relay tokens and fully filled
 * entries, so each expected record can be spelled out byte by byte. The write tests fix the field
 * layout, the dropping of non-IPv4 addresses and the size cut. The read tests cover round trips,
 * rejected entries and addresses, relay and token pairing, and the log line written when relay and
 * token counts differ.
 */
#include "core/communicator/dht_blob.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/bencoding/benc_entity.h"
#include "core/foundation/log.h"

namespace {

using boost::asio::ip::udp;

// make_address_v4 throws on text that is not a dotted IPv4 address, so every literal passed here
// must be one.
udp::endpoint v4(const char* address, unsigned short port)
{
    return udp::endpoint(boost::asio::ip::make_address_v4(address), port);
}

// The 6-byte form: address then port, both big-endian.
std::string compact(const udp::endpoint& where)
{
    // to_bytes gives the four address bytes in network order, and the port follows high byte
    // first: port 5000 (0x1388) adds 0x13 then 0x88.
    const auto b = where.address().to_v4().to_bytes();
    std::string out(b.begin(), b.end());
    out += static_cast<char>(where.port() >> 8);
    out += static_cast<char>(where.port() & 0xff);
    return out;
}

std::string token(char fill)
{
    // The expected records write each token with a "22:" prefix, so those literals only match
    // while relay_token_size is 22.
    return std::string(relay_token_size, fill);
}

dht_blob_entry entry_with_key(const char (&key)[5])
{
    dht_blob_entry entry;
    // Only the four characters are copied, not the literal's trailing NUL; the array parameter
    // type rejects literals of any other length at compile time.
    std::copy(key, key + 4, entry.key.begin());
    return entry;
}

dht_blob_entry full_entry()
{
    // Every field is set, with all four fixed slots and two relays whose tokens differ ('a' and
    // 'b'), so the written record shows each key the writer can emit.
    dht_blob_entry entry = entry_with_key("K3y!");
    entry.seq = 77;
    entry.dev = 0xDEADBEEF;
    entry.om.fill(0x4F);
    entry.endpoint.fixed[0] = v4("10.0.0.1", 1000);
    entry.endpoint.fixed[1] = v4("192.168.1.2", 2000);
    entry.endpoint.fixed[2] = v4("203.0.113.5", 3000);
    entry.endpoint.fixed[3] = v4("198.51.100.7", 4000);
    chat_endpoint::add_relay_entry(entry.endpoint.relays, v4("198.51.100.20", 5000), token('a'));
    chat_endpoint::add_relay_entry(entry.endpoint.relays, v4("198.51.100.21", 5001), token('b'));
    return entry;
}

// Captures what the codec logs while alive.
struct log_capture {
    // The hook captures this, so lines land in this object's vector for as long as it lives.
    log_capture()
    {
        set_log_hook([this](log_level, std::string_view message) { lines.emplace_back(message); });
    }
    // Clearing the hook keeps later log calls from writing into a destroyed vector.
    ~log_capture() { set_log_hook({}); }
    std::vector<std::string> lines;
};

TEST(dht_blob_write_test, writes_the_record_byte_for_byte)
{
    // No entries still yields a list, the two bytes "le".
    EXPECT_EQ("le", dht_blob_write({}));

    dht_blob_entry bare = entry_with_key("ABCD");
    bare.dev = 7;
    bare.seq = -3;
    // An entry with no endpoints or relays still writes empty "l" and "r" lists but no "t",
    // "vmrelay" or "token"; a negative seq is written as i-3e.
    EXPECT_EQ("ld3:devi7e3:key4:ABCD1:lle1:rle3:seqi-3eee", dht_blob_write({bare}));

    const dht_blob_entry full = full_entry();
    // fixed[0] appears both as "local" and first in "l", fixed[1] second in "l", fixed[2] as "ip"
    // and fixed[3] as "relay"; the first relay and its token are repeated as "vmrelay" and
    // "token". dev 0xDEADBEEF is written as the unsigned decimal 3735928559.
    const std::string expected = "ld7:vmrelay6:" + compact(v4("198.51.100.20", 5000)) +  //
                                 "3:devi3735928559e"                                     //
                                 "2:ip6:" + compact(v4("203.0.113.5", 3000)) +           //
                                 "3:key4:K3y!"                                           //
                                 "1:ll6:" + compact(v4("10.0.0.1", 1000)) + "6:" + compact(v4("192.168.1.2", 2000)) +
                                 "e"
                                 "5:local6:" + compact(v4("10.0.0.1", 1000)) +  //
                                 "2:om20:" + std::string(20, '\x4F') +          //
                                 "1:rl6:" + compact(v4("198.51.100.20", 5000)) + "6:" +
                                 compact(v4("198.51.100.21", 5001)) + "e" +                //
                                 "5:relay6:" + compact(v4("198.51.100.7", 4000)) +         //
                                 "3:seqi77e"                                               //
                                 "1:tl22:" + token('a') + "22:" + token('b') + "e" +       //
                                 "5:token22:" + token('a') + "ee";
    EXPECT_EQ(expected, dht_blob_write({full}));
}

TEST(dht_blob_write_test, leaves_out_what_has_no_ipv4_form)
{
    dht_blob_entry entry = entry_with_key("ABCD");
    entry.endpoint.fixed[0] = udp::endpoint(boost::asio::ip::make_address_v6("2001:db8::1"), 9);
    entry.endpoint.fixed[1] = v4("10.0.0.9", 9);
    entry.endpoint.fixed[2] = udp::endpoint(boost::asio::ip::make_address_v6("2001:db8::2"), 9);
    chat_endpoint::add_relay_entry(entry.endpoint.relays,
                                   udp::endpoint(boost::asio::ip::make_address_v6("2001:db8::3"), 9), token('x'));
    chat_endpoint::add_relay_entry(entry.endpoint.relays, v4("198.51.100.30", 30), token('y'));

    // The IPv6 fixed[0] and fixed[2] leave no "local" and no "ip", and "l" holds only 10.0.0.9.
    // The IPv6 relay is dropped together with its token 'x', so the IPv4 relay becomes "vmrelay"
    // with token 'y'. The unset fixed[3] writes no "relay".
    const std::string text = dht_blob_write({entry});
    EXPECT_EQ("ld7:vmrelay6:" + compact(v4("198.51.100.30", 30)) + "3:devi0e3:key4:ABCD1:ll6:" +
                  compact(v4("10.0.0.9", 9)) + "e1:rl6:" + compact(v4("198.51.100.30", 30)) +
                  "e3:seqi0e1:tl22:" + token('y') + "e5:token22:" + token('y') + "ee",
              text);
}

TEST(dht_blob_write_test, cuts_the_record_so_the_sealed_value_fits_the_dht)
{
    // The sealed record as a bencoded string is exactly the DHT's limit at the cut.
    EXPECT_EQ(dht_max_value_size, bencoded_string_size(dht_blob_max_size + sealed_blob_overhead));
    // One byte more than dht_blob_max_size no longer fits, so the limit is the largest record that
    // can be sealed and stored.
    EXPECT_LT(dht_max_value_size, bencoded_string_size(dht_blob_max_size + 1 + sealed_blob_overhead));

    // 23 entries of 39 bytes and one of 57 make a text of exactly 956 bytes.
    std::vector<dht_blob_entry> entries(23, entry_with_key("abcd"));
    // A bare entry is 39 bytes (seq written as i0e), and a 19-digit seq adds 18 more, giving 57; 2
    // + 23 × 39 + 57 = 956, so the test relies on the limit being 956.
    dht_blob_entry wide = entry_with_key("wxyz");
    wide.seq = 1000000000000000000LL;  // 19 digits
    entries.push_back(wide);
    const std::string exact = dht_blob_write(entries);
    ASSERT_EQ(956u, exact.size());
    EXPECT_EQ(24u, dht_blob_read(exact).size());

    // Anything after it is left out, and the record stays a list.
    entries.push_back(entry_with_key("more"));
    // The extra entry would overflow the limit, so the output is unchanged and still ends with the
    // list's "e".
    EXPECT_EQ(exact, dht_blob_write(entries));

    // One byte more in the last entry drops it, and with it all after it.
    entries[23].seq = -1000000000000000000LL;
    const std::string cut = dht_blob_write(entries);
    EXPECT_EQ(2u + 23u * 39u, cut.size());
    EXPECT_EQ(23u, dht_blob_read(cut).size());

    // Full entries: the cut happens on an entry boundary, well inside the limit.
    std::vector<dht_blob_entry> full(20, full_entry());
    const std::string record = dht_blob_write(full);
    EXPECT_LE(record.size(), dht_blob_max_size);
    // one is a single full entry without the surrounding "l" and "e", so the expected size is the
    // most whole entries that fit in the limit less those two bytes, plus the two bytes.
    const std::size_t one = dht_blob_write({full_entry()}).size() - 2;
    EXPECT_EQ(2 + (dht_blob_max_size - 2) / one * one, record.size());
}

TEST(dht_blob_read_test, gives_back_what_was_written)
{
    dht_blob_entry big_seq = entry_with_key("SEQ!");
    big_seq.seq = 0x123456789ALL;
    big_seq.dev = 0xFFFFFFFF;
    // big_seq has no endpoints, om or relays, so it also checks what the reader fills in for
    // missing fields.
    const auto read = dht_blob_read(dht_blob_write({full_entry(), big_seq}));
    ASSERT_EQ(2u, read.size());

    const dht_blob_entry expected = full_entry();
    EXPECT_EQ(expected.key, read[0].key);
    EXPECT_EQ(expected.dev, read[0].dev);
    EXPECT_EQ(expected.seq, read[0].seq);
    EXPECT_EQ(expected.om, read[0].om);
    EXPECT_EQ(expected.endpoint.fixed, read[0].endpoint.fixed);
    EXPECT_TRUE(chat_endpoint::equals(expected.endpoint.relays, read[0].endpoint.relays));
    EXPECT_EQ(expected.endpoint.relays.endpoints[0], read[0].endpoint.relays.endpoints[0]);
    // The reader sets every flag bit on the endpoint it builds, whatever was written.
    EXPECT_EQ(chat_endpoint::all_bits, read[0].endpoint.flags);

    EXPECT_EQ(0xFFFFFFFFu, read[1].dev);
    EXPECT_EQ(0x123456789ALL, read[1].seq);  // kept whole, not cut to 32 bits
    EXPECT_EQ(sha1_hash{}, read[1].om);
    EXPECT_EQ(0, read[1].endpoint.relays.count);
}

struct read_case {
    const char* name;
    std::string text;
    std::size_t entries;
};

// Wraps already-encoded key and value pairs; the caller keeps the keys in the order it wants.
std::string dict(const std::string& inner)
{
    return "d" + inner + "e";
}

const std::string key_abcd = "3:key4:ABCD";

TEST(dht_blob_read_test, skips_what_is_not_an_entry)
{
    // Only a top-level list yields entries; elements that are not dictionaries are skipped one by
    // one, and a dictionary needs "key" as a string of exactly 4 bytes. Nesting 5000 lists deep
    // yields nothing, and bytes after the closing "e" are ignored.
    const read_case cases[] = {
        {"empty", "", 0},
        {"dictionary", "d3:key4:ABCDe", 0},
        {"integer", "i5e", 0},
        {"string", "4:ABCD", 0},
        {"unterminated list", "l" + dict(key_abcd), 0},
        {"bad length", "l99999:abc", 0},
        {"empty list", "le", 0},
        {"non-dictionary elements", "li1e4:spamle" + dict(key_abcd) + "e", 1},
        {"key of 3 bytes", "l" + dict("3:key3:ABC") + "e", 0},
        {"key of 5 bytes", "l" + dict("3:key5:ABCDE") + "e", 0},
        {"key as integer", "l" + dict("3:keyi1234e") + "e", 0},
        {"no key", "l" + dict("3:devi1e") + "e", 0},
        {"placeholder", "l" + dict("3:key4:" + std::string(4, '\0')) + "e", 1},
        {"deep nesting", std::string(5000, 'l') + std::string(5000, 'e'), 0},
        {"trailing bytes", "l" + dict(key_abcd) + "e" + "junk", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(c.entries, dht_blob_read(c.text).size()) << c.name;
}

TEST(dht_blob_read_test, takes_only_well_formed_addresses)
{
    const auto a = v4("10.1.1.1", 11), b = v4("10.2.2.2", 22), c = v4("10.3.3.3", 33);
    // First entry: "ip" has 5 bytes; in "l", the zero address, the zero port, the 5-byte "short",
    // the integer and the third good address are passed over; "om" has 19 bytes. Second entry: "l"
    // holds only an integer, "om" is an integer, and there is no seq or dev.
    const std::string text =
        "l" +
        dict("2:ip5:12345" + key_abcd + "1:ll6:" + compact(v4("0.0.0.0", 5)) + "6:" + compact(v4("10.9.9.9", 0)) +
             "5:short6:" + compact(a) + "i7e6:" + compact(b) + "6:" + compact(c) + "e2:om19:" + std::string(19, 'o') +
             "5:relay6:" + compact(c)) +
        dict("2:ip6:" + compact(c) + key_abcd + "1:li1ee2:omi3e") + "e";
    const auto read = dht_blob_read(text);
    ASSERT_EQ(2u, read.size());

    // Slots 0 and 1 take the first two usable list elements; zero address or port, bad sizes skip.
    EXPECT_EQ(a, read[0].endpoint.fixed[0]);
    EXPECT_EQ(b, read[0].endpoint.fixed[1]);
    EXPECT_TRUE(chat_endpoint::is_empty(read[0].endpoint.fixed[2]));
    EXPECT_EQ(c, read[0].endpoint.fixed[3]);
    EXPECT_EQ(sha1_hash{}, read[0].om);

    EXPECT_TRUE(chat_endpoint::is_empty(read[1].endpoint.fixed[0]));
    EXPECT_TRUE(chat_endpoint::is_empty(read[1].endpoint.fixed[1]));
    EXPECT_EQ(c, read[1].endpoint.fixed[2]);
    EXPECT_EQ(0, read[1].seq);
    EXPECT_EQ(0u, read[1].dev);
}

TEST(dht_blob_read_test, pairs_relays_with_tokens_or_takes_none)
{
    const auto r1 = v4("198.51.100.1", 1), r2 = v4("198.51.100.2", 2), r3 = v4("198.51.100.3", 3);
    const std::string t1 = "22:" + token('1'), t2 = "22:" + token('2');
    struct relay_case {
        const char* name;
        std::string fields;
        int relays;
        bool mismatch_logged;
    };
    // Relays need an "r" list and a "t" list of equal length, or else the single "vmrelay" and
    // "token" pair, and "r" wins when both are present. A bad "r" element ends the list early,
    // which here leaves one relay against two tokens. A bad vmrelay or an empty token is logged as
    // a count mismatch, while a "t" that fails to read or a 21-byte token gives no relays and no
    // log line.
    const relay_case cases[] = {
        {"lists of two", "1:rl6:" + compact(r1) + "6:" + compact(r2) + "e1:tl" + t1 + t2 + "e", 2, false},
        {"three relays, two tokens", "1:rl6:" + compact(r1) + "6:" + compact(r2) + "6:" + compact(r3) + "e1:tl" + t1 + t2 + "e",
         0, true},
        {"single vmrelay and token", "7:vmrelay6:" + compact(r1) + "5:token" + t1, 1, false},
        {"vmrelay at 0.0.0.0", "7:vmrelay6:" + compact(v4("0.0.0.0", 4)) + "5:token" + t1, 0, true},
        {"vmrelay of 5 bytes", "7:vmrelay5:abcde5:token" + t1, 0, true},
        {"empty token", "7:vmrelay6:" + compact(r1) + "5:token0:", 0, true},
        {"r stops at a bad element", "1:rl6:" + compact(r1) + "4:abcd6:" + compact(r2) + "e1:tl" + t1 + t2 + "e", 0, true},
        {"t element not a string", "1:rl6:" + compact(r1) + "e1:tli5eee", 0, false},
        {"token of 21 bytes", "1:rl6:" + compact(r1) + "e1:tl21:" + std::string(21, 'x') + "e", 0, false},
        {"r list wins over vmrelay", "7:vmrelay6:" + compact(r3) + "1:rl6:" + compact(r1) + "e1:tl" + t1 + "e", 1, false},
        {"no relays at all", "", 0, false},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case keeps one case's log lines out of the next case's check.
        log_capture log;
        const auto read = dht_blob_read("l" + dict(key_abcd + c.fields) + "e");
        ASSERT_EQ(1u, read.size()) << c.name;
        EXPECT_EQ(c.relays, read[0].endpoint.relays.count) << c.name;
        const bool logged = !log.lines.empty() &&
                            log.lines[0] == "dht_blob_read(): number of relay servers from blob != number of tokens: ";
        EXPECT_EQ(c.mismatch_logged, logged) << c.name;
    }
}

TEST(dht_blob_read_test, relay_and_token_readers_report_their_failures)
{
    // Both readers return a success flag and the values read; a null dictionary gives false.
    EXPECT_FALSE(dht_blob_read_tokens(nullptr).first);
    EXPECT_FALSE(dht_blob_read_relays(nullptr).first);

    BencEntity root;
    const std::string text = "d1:rl6:" + compact(v4("198.51.100.1", 1)) + "3:abce1:tl1:x1:yee";
    ASSERT_NE(nullptr, BencEntity::parse(text.data(), root, text.data() + text.size()));
    // The text starts with 'd', so the parsed root is a dictionary and the cast holds.
    const auto* entry = static_cast<const BencodedDict*>(&root);

    const auto relays = dht_blob_read_relays(entry);
    EXPECT_FALSE(relays.first);
    ASSERT_EQ(1u, relays.second.size());  // read before the bad element
    EXPECT_EQ(v4("198.51.100.1", 1), relays.second[0]);

    const auto tokens = dht_blob_read_tokens(entry);
    EXPECT_TRUE(tokens.first);
    // The token reader accepts one-byte tokens; the 22-byte length is checked only when relays are
    // paired with tokens.
    EXPECT_EQ((std::vector<std::string>{"x", "y"}), tokens.second);
}

}  // namespace
