/*
 * Tests parse_with_element_ranges, which parses a whole entity and also reports the exact encoded
 * bytes of the value at a key path. A path must follow dictionary keys from the top level, and
 * when several paths match, the result shown is the value under "a". A miss sets the range to
 * null, while a failed parse leaves it as it was.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/bencoding/benc_entity.h"
#include "core/bencoding/benc_parser.h"

namespace {

// Each path is its keys separated by NUL; the explicit trailing NUL plus the literal's own
// terminator make a double NUL that ends the path.
const std::vector<const char*> kKrpcPaths = {"a\0v\0", "r\0v\0"};

struct RangeCase {
    const char* name;
    std::string input;
    std::string element;  // "" when there is no element
};

class ElementRangeCases : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ElementRangeCases, FindsExactlyTheEncodedValue)
{
    const RangeCase& c = GetParam();
    const auto* in = reinterpret_cast<const unsigned char*>(c.input.data());
    // Starting from a non-null pointer lets a null result prove the function cleared it.
    const unsigned char* start = in;  // anything but null: must be overwritten
    const unsigned char* end = in;
    BencEntity e;
    ASSERT_EQ(BencEntity::parse_with_element_ranges(in, e, in + c.input.size(), kKrpcPaths, &start, &end),
              in + c.input.size())
        << c.input;
    if (c.element.empty()) {
        EXPECT_EQ(start, nullptr);
        EXPECT_EQ(end, nullptr);
        return;
    }
    ASSERT_NE(start, nullptr);
    ASSERT_NE(end, nullptr);
    // The range covers the value's whole encoding, prefix and terminator included, so the expected
    // text is "3:xyz", not "xyz".
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(start), static_cast<size_t>(end - start)), c.element);
}

INSTANTIATE_TEST_SUITE_P(
    Bencoding, ElementRangeCases,
    ::testing::Values(
        RangeCase{"string", "d1:ad2:id2:xx1:v3:xyze1:q3:put1:y1:qe", "3:xyz"},
        RangeCase{"integer", "d1:ad1:vi5ee1:y1:qe", "i5e"},
        RangeCase{"list", "d1:ad1:vli1ei2eee1:y1:qe", "li1ei2ee"},
        RangeCase{"dict", "d1:ad1:vd1:bi1e1:cli2eeee1:y1:qe", "d1:bi1e1:cli2eee"},
        RangeCase{"reply", "d1:rd2:id2:xx1:v4:spame1:y1:re", "4:spam"},
        RangeCase{"value_before_other_keys", "d1:ad1:v2:ok1:zi9eee", "2:ok"},
        RangeCase{"keys_out_of_order", "d1:y1:q1:ad1:zi1e1:v2:okee", "2:ok"},
        RangeCase{"no_v", "d1:ad2:id2:xxe1:y1:qe", ""},
        RangeCase{"v_under_a_later_key", "d1:ad2:id2:xxe1:bd1:v3:xyzee", ""},
        RangeCase{"v_nested_deeper", "d1:ad1:xd1:v3:xyzeee", ""},
        RangeCase{"a_is_a_list", "d1:al1:v3:xyzee", ""},
        RangeCase{"strings_in_a_list_are_not_keys", "l1:ad1:v3:xyzee", ""},
        RangeCase{"top_level_v", "d1:v3:xyze", ""},
        RangeCase{"first_match_wins", "d1:ad1:vi1ee1:rd1:vi2eee", "i1e"}),
    [](const ::testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

// The path's value was already read when parsing failed, yet the outputs keep the caller's values.
TEST(ElementRange, FailedParseLeavesTheRangeUntouched)
{
    const std::string text = "d1:ad1:v3:xyze";  // outer dictionary not closed
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* start = in + 1;
    const unsigned char* end = in + 2;
    BencEntity e;
    EXPECT_EQ(BencEntity::parse_with_element_ranges(in, e, in + text.size(), kKrpcPaths, &start, &end), nullptr);
    EXPECT_EQ(start, in + 1);
    EXPECT_EQ(end, in + 2);
    EXPECT_EQ(e.type, 0);
}

// A single path given as one literal: "x\0y\0z\0" reaches the integer, and the shorter "x\0y\0"
// returns the encoding of the enclosing dictionary.
TEST(ElementRange, SinglePathAndDeeperPaths)
{
    const std::string text = "d1:xd1:yd1:zi42eeee";
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* start = nullptr;
    const unsigned char* end = nullptr;
    BencEntity e;
    ASSERT_NE(BencEntity::parse_with_element_ranges(in, e, in + text.size(), "x\0y\0z\0", &start, &end), nullptr);
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(start), static_cast<size_t>(end - start)), "i42e");
    ASSERT_NE(BencEntity::parse_with_element_ranges(in, e, in + text.size(), "x\0y\0", &start, &end), nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(start), static_cast<size_t>(end - start)), "d1:zi42ee");
}

}  // namespace
