/*
 * Tests the bencoding parser through BencEntity's parse entry points, the lower-level BencParser
 * tokenizer and benc_read_int64. Table cases send text through parse_whole and then serialize, so
 * each case checks both whether the text is accepted and the canonical bytes written back. The
 * other tests check the cursor that parse returns, that a failed parse resets the target to type
 * 0, the kMaxDepth nesting limit, and that truncated or hostile input gives nullptr without
 * reading past the end pointer.
 */
#include "core/bencoding/benc_parser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/bencoding/benc_entity.h"

namespace {

// Views a string's bytes as unsigned, the pointer type that parse and BencParser take; the pointer
// is valid only while s lives unchanged.
const unsigned char* bytes(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

// Parses the whole text and writes it back; "" when parsing fails.
std::string reparse(const std::string& text)
{
    BencEntity e;
    // Checking the reset here means every failing table case also proves the target was emptied.
    if (!BencEntity::parse_whole(text.data(), text.size(), e)) {
        EXPECT_EQ(e.type, 0) << "a failed parse leaves the target empty";
        return "";
    }
    size_t len = 0;
    // The caller owns the buffer serialize returns and releases it with std::free; len receives
    // its byte count.
    unsigned char* out = BencEntity::serialize(e, &len);
    std::string result(reinterpret_cast<char*>(out), len);
    std::free(out);
    return result;
}

struct ParseCase {
    const char* name;
    std::string input;
    // No accepted top-level value serializes to "", so the empty string cannot be confused with a
    // real result.
    std::string written;  // "" when the parse must fail
};

class ParseCases : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseCases, ParsesOrFailsAndWritesCanonically)
{
    const ParseCase& c = GetParam();
    EXPECT_EQ(reparse(c.input), c.written) << "input: " << c.input;
}

// Only a list or dictionary is accepted at the top level. Unsorted keys are accepted and written
// sorted, but a repeated key fails even when another key separates the two. Integers are read
// leniently ("+5", " 7", "007", "" all parse) and clamp at the 64-bit limits. A length "04" is
// accepted and rewritten as "4". Keys sort as unsigned bytes, so "\xff" follows "a" and "aa".
INSTANTIATE_TEST_SUITE_P(
    Bencoding, ParseCases,
    ::testing::Values(
        ParseCase{"empty_dict", "de", "de"},
        ParseCase{"empty_list", "le", "le"},
        ParseCase{"top_level_int", "i5e", ""},
        ParseCase{"top_level_string", "3:abc", ""},
        ParseCase{"empty_input", "", ""},
        ParseCase{"keys_out_of_order_are_sorted", "d1:bi1e1:ai2ee", "d1:ai2e1:bi1ee"},
        ParseCase{"duplicate_key", "d1:ai1e1:ai2ee", ""},
        ParseCase{"duplicate_key_out_of_order", "d1:bi1e1:ai2e1:bi3ee", ""},
        ParseCase{"lenient_integers", "li-0ei+5ei 7ei007eiee", "li0ei5ei7ei7ei0ee"},
        ParseCase{"integer_saturates", "li99999999999999999999ei-99999999999999999999ee",
                  "li9223372036854775807ei-9223372036854775808ee"},
        ParseCase{"string_longer_than_input", "l5:abce", ""},
        ParseCase{"string_shorter_than_declared", "l3:abcde", ""},
        ParseCase{"leading_zero_length", "l04:spame", "l4:spame"},
        ParseCase{"dict_not_closed", "d3:fooi1e", ""},
        ParseCase{"list_not_closed", "li1e", ""},
        ParseCase{"integer_without_end", "li12", ""},
        ParseCase{"key_not_a_string", "di1ei2ee", ""},
        ParseCase{"key_then_end", "d1:ae", ""},
        ParseCase{"key_then_end_of_input", "d1:a", ""},
        ParseCase{"key_then_bad_token", "d1:ax", ""},
        ParseCase{"unknown_byte", "lxe", ""},
        ParseCase{"length_without_colon", "l3abce", ""},
        ParseCase{"colon_without_length", "l:e", ""},
        ParseCase{"binary_key_and_value", std::string("d3:a\0b3:\0\xff\0e", 12),
                  std::string("d3:a\0b3:\0\xff\0e", 12)},
        ParseCase{"nested", "d1:ald1:xi1eeee", "d1:ald1:xi1eeee"},
        ParseCase{"key_order_is_bytewise_unsigned", "d1:\xff" "i1e1:ai2e2:aai3ee", "d1:ai2e2:aai3e1:\xff" "i1ee"}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// parse stops after the first complete value: "le" ends at offset 2 with "i1e" left over.
// parse_whole rejects those trailing bytes but accepts the two-byte prefix.
TEST(BencParse, ReturnsThePositionAfterTheValueAndParseWholeChecksTheRest)
{
    const std::string text = "lei1e";
    BencEntity e;
    const unsigned char* end = BencEntity::parse(bytes(text), e, bytes(text) + text.size());
    EXPECT_EQ(end, bytes(text) + 2);
    EXPECT_EQ(e.type, BencEntity::kList);
    EXPECT_FALSE(BencEntity::parse_whole(text.data(), text.size(), e));
    EXPECT_TRUE(BencEntity::parse_whole(text.data(), 2, e));
}

// The target already held an entry; the unclosed "d1:ai1e" must leave it at type 0, not keeping
// the old entry or half of the new one.
TEST(BencParse, FailureReleasesWhatTheTargetHeld)
{
    BencodedDict d;
    d.insert_string("k", "v");
    const std::string bad = "d1:ai1e";
    EXPECT_FALSE(BencEntity::parse_whole(bad.data(), bad.size(), d));
    EXPECT_EQ(d.type, 0);
}

// Each lenient integer is stored with type kInt64, even one small enough for 32 bits.
TEST(BencParse, LenientIntegersAreAllType2)
{
    const std::string text = "li-0ei+5ei 7ei007eiee";
    BencEntity e;
    ASSERT_TRUE(BencEntity::parse_whole(text.data(), text.size(), e));
    ASSERT_EQ(e.type, BencEntity::kList);
    auto* list = reinterpret_cast<BencodedList*>(&e);
    const int64_t expected[] = {0, 5, 7, 7, 0};
    ASSERT_EQ(list->size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(list->get(i)->type, BencEntity::kInt64) << i;
        EXPECT_EQ(list->get_int64(i), expected[i]) << i;
    }
}

// Hostile inputs must fail cleanly: no crash, no overread (sanitizer build),
// no deep recursion, and quickly.
TEST(BencParse, HostileInputsFailCleanly)
{
    // Both nestings go far beyond kMaxDepth, so the limit must stop them before the recursion
    // grows; deep_dicts is also never closed.
    std::string deep_lists(100000, 'l');
    deep_lists += std::string(100000, 'e');
    std::string deep_dicts;
    for (int i = 0; i < 100000; ++i)
        deep_dicts += "d1:a";
    // The length prefixes here run far past the input, up to the 32- and 64-bit limits. They must
    // be rejected rather than wrapped into a small length that fits the buffer.
    const std::string cases[] = {
        "l99999999999999999999999999999999999999:xe",
        "l18446744073709551616:xe",
        "l18446744073709551615:xe",
        "d4294967296:",
        deep_lists,
        deep_dicts,
        "d1:ad1:bl",
        "l1:",
        "li",
        "d",
    };
    for (const std::string& text : cases) {
        // Exact-size heap copies so that any overread is caught.
        auto* copy = static_cast<unsigned char*>(std::malloc(text.size() + 1));
        std::memcpy(copy, text.data(), text.size());
        BencEntity e;
        // Only the end pointer bounds the read; there is no terminator to stop at.
        EXPECT_EQ(BencEntity::parse(copy, e, copy + text.size()), nullptr) << text.substr(0, 40);
        EXPECT_EQ(e.type, 0);
        std::free(copy);
    }
}

// A nesting exactly kMaxDepth deep parses and round-trips unchanged; one level more fails and
// leaves e empty.
TEST(BencParse, NestingLimitIs64)
{
    auto nested = [](int depth) { return std::string(depth, 'l') + std::string(depth, 'e'); };
    BencEntity e;
    const std::string ok = nested(BencEntity::kMaxDepth);
    EXPECT_TRUE(BencEntity::parse_whole(ok.data(), ok.size(), e));
    EXPECT_EQ(reparse(ok), ok);
    const std::string too_deep = nested(BencEntity::kMaxDepth + 1);
    EXPECT_FALSE(BencEntity::parse_whole(too_deep.data(), too_deep.size(), e));
    EXPECT_EQ(e.type, 0);
}

// Every proper prefix of a valid message must fail, including the empty one. malloc(1) for n == 0
// gives a real pointer with end equal to begin.
TEST(BencParse, TruncatingAValidMessageAnywhereFails)
{
    const std::string msg = "d1:ad2:id20:abcdefghij0123456789e1:q4:ping1:t4:aaaa1:v4:ct011:y1:qe";
    ASSERT_EQ(reparse(msg), msg);
    for (size_t n = 0; n < msg.size(); ++n) {
        auto* copy = static_cast<unsigned char*>(std::malloc(n ? n : 1));
        std::memcpy(copy, msg.data(), n);
        BencEntity e;
        EXPECT_EQ(BencEntity::parse(copy, e, copy + n), nullptr) << "cut at " << n;
        std::free(copy);
    }
}

// For an integer, next_token's payload is the text between 'i' and 'e'; for a string, it is the
// bytes after the colon. Once the tokens run out it returns kEndOfInput, and position() equals
// end.
TEST(BencTokenizer, TokensAndCursor)
{
    const std::string text = "i-12e4:spamlde";
    BencParser p(bytes(text), bytes(text) + text.size());
    const unsigned char* t = nullptr;
    size_t len = 0;
    ASSERT_EQ(p.next_token(&t, &len, false), IBencParser::kInt);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(t), len), "-12");
    ASSERT_EQ(p.next_token(&t, &len, false), IBencParser::kString);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(t), len), "spam");
    EXPECT_EQ(p.next_token(&t, &len, false), IBencParser::kListStart);
    EXPECT_EQ(p.next_token(&t, &len, false), IBencParser::kDictStart);
    EXPECT_EQ(p.next_token(&t, &len, false), IBencParser::kEnd);
    EXPECT_EQ(p.next_token(&t, &len, false), IBencParser::kEndOfInput);
    EXPECT_EQ(p.position(), bytes(text) + text.size());
}

// With no closing 'e', the integer token takes the rest of the input ("42", length 2), and the
// next call reports kEndOfInput.
TEST(BencTokenizer, IntegerWithoutEndRunsToTheEndOfInput)
{
    const std::string text = "i42";
    BencParser p(bytes(text), bytes(text) + text.size());
    const unsigned char* t = nullptr;
    size_t len = 0;
    ASSERT_EQ(p.next_token(&t, &len, false), IBencParser::kInt);
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(p.next_token(&t, &len, false), IBencParser::kEndOfInput);
}

// Leading whitespace and a sign are allowed, and reading stops at the first non-digit ("12x5"
// gives 12). Empty or digitless text gives 0, and values out of range clamp to INT64_MAX or
// INT64_MIN.
TEST(BencReadInt, FollowsStrtollRules)
{
    struct Case {
        const char* text;
        int64_t value;
    } cases[] = {
        {"", 0},
        {"abc", 0},
        {"-", 0},
        {"  \t42", 42},
        {"+7", 7},
        {"-0", 0},
        {"12x5", 12},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"-9223372036854775809", INT64_MIN},
    };
    for (const Case& c : cases) {
        const std::string s = c.text;
        EXPECT_EQ(benc_read_int64(bytes(s), s.size()), c.value) << "'" << s << "'";
    }
}

}  // namespace
