/*
 * Tests the bencoded value types: dictionaries, lists, scalar cells, the emitter, lazy lists,
 * moves, copies and reference counting. Most checks serialise a value with written and compare the
 * text. In that text integers appear as i…e, strings as a length, a colon and the bytes, lists as
 * l…e and dictionaries as d…e with their keys in byte order.
 */
#include "core/bencoding/benc_entity.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/bencoding/bencoded_emitter.h"

namespace {

// serialize returns a malloc'd buffer and sets len. The bytes are copied into a string and the
// buffer is released with free.
std::string written(const BencEntity& e)
{
    size_t len = 0;
    unsigned char* out = BencEntity::serialize(e, &len);
    std::string s(reinterpret_cast<char*>(out), len);
    std::free(out);
    return s;
}

// parse_whole has to accept the whole text. On failure the expectation is recorded, but an empty
// dictionary is still returned.
BencodedDict parsed_dict(const std::string& text)
{
    BencodedDict d;
    EXPECT_TRUE(BencEntity::parse_whole(text.data(), text.size(), d)) << text;
    return d;
}

TEST(BencodedDict, KeysAreWrittenInByteOrderWhateverTheInsertOrder)
{
    BencodedDict d;
    d.insert_int("b", 1);
    d.insert_int("a", 2);
    EXPECT_EQ(written(d), "d1:ai2e1:bi1ee");
    std::vector<std::string> keys;
    for (const auto& entry : d)
        keys.push_back(entry.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
}

// Callers check the type and then use the cell through its view, as the
// layers above do; this must hold in the sanitizer build too.
TEST(BencodedDict, APlainCellIsUsedThroughTheViewOfItsType)
{
    const std::string text = "d1:ad1:bi1eee";
    BencEntity e;
    ASSERT_TRUE(BencEntity::parse_whole(text.data(), text.size(), e));
    ASSERT_EQ(e.type, BencEntity::kDict);
    // The static_cast is made only after checking that the type is kDict.
    const auto& d = static_cast<const BencodedDict&>(e);
    EXPECT_EQ(d.get_dict("a")->get_int("b"), 1);
    // A null key finds nothing.
    EXPECT_EQ(d.get(nullptr), nullptr);
}

TEST(BencodedDict, InsertNeverReplaces)
{
    BencodedDict d;
    BencEntity first;
    first.set_int(1);
    BencEntity second;
    second.set_int(2);
    // A length of -1 is passed for a zero-terminated key; an explicit length is passed where the
    // key holds a zero byte.
    BencEntity* stored = d.insert("k", -1, first);
    EXPECT_EQ(d.insert("k", -1, second), stored);
    // Insert takes the value out of its argument, so the stored first is left with type 0, and so
    // is the refused second.
    EXPECT_EQ(first.type, 0);
    EXPECT_EQ(second.type, 0) << "the refused value is released";
    EXPECT_EQ(d.get_int("k"), 1);
    EXPECT_EQ(d.insert("k", -1, *stored), stored) << "inserting the stored value itself keeps it";
    EXPECT_EQ(d.get_int("k"), 1);
    // The way to replace: erase first.
    d.erase("k");
    d.insert_int("k", 3);
    EXPECT_EQ(d.get_int("k"), 3);
}

TEST(BencodedDict, TypedGettersAnswerNullOrDefaultOnMismatch)
{
    // "s" holds 19 bytes and "t" holds 20, so a request for exactly 20 bytes finds only "t", and a
    // length of 0 matches neither.
    BencodedDict d = parsed_dict("d1:ai7e1:dde1:lle1:s19:aaaaaaaaaaaaaaaaaaa1:t20:bbbbbbbbbbbbbbbbbbbbe");
    EXPECT_EQ(d.get_int("a"), 7);
    EXPECT_EQ(d.get_int("s", -1), -1);
    EXPECT_EQ(d.get_int("missing", -2), -2);
    EXPECT_EQ(d.get_dict("a"), nullptr);
    EXPECT_NE(d.get_dict("d"), nullptr);
    EXPECT_EQ(d.get_list("d"), nullptr);
    EXPECT_NE(d.get_list("l"), nullptr);
    EXPECT_EQ(d.get_string("a"), nullptr);
    EXPECT_EQ(d.get_std_string("a"), "");
    EXPECT_EQ(d.get_string_of_length("s", 20), nullptr);
    EXPECT_NE(d.get_string_of_length("t", 20), nullptr);
    EXPECT_EQ(d.get_string_of_length("t", 0), nullptr);
    // A view on a cell of another type does not misread it.
    auto* not_a_dict = reinterpret_cast<BencodedDict*>(d.get("a"));
    EXPECT_EQ(not_a_dict->get("x"), nullptr);
    EXPECT_EQ(not_a_dict->size(), 0u);
}

TEST(BencodedDict, KeysAndStringsKeepZeroBytes)
{
    BencodedDict d;
    const char key[] = {'a', 0, 'b'};
    BencEntityMem value("x\0y", 3);
    d.insert(key, sizeof key, value);
    d.insert_string("s", "p\0q", 3);
    // 20 bytes in all: d, 3:a\0b, 3:x\0y, 1:s, 3:p\0q and e, with each zero byte kept.
    EXPECT_EQ(written(d), std::string("d3:a\0b3:x\0y1:s3:p\0qe", 20));
    EXPECT_EQ(d.get(key, sizeof key)->get_std_string(), std::string("x\0y", 3));
    EXPECT_EQ(d.get("a"), nullptr) << "a is a different key from a,0,b";
    size_t len = 0;
    EXPECT_EQ(std::memcmp(d.get_string("s", &len), "p\0q", 3), 0);
    EXPECT_EQ(len, 3u);
}

TEST(BencodedDict, AddStringMultipleTurnsTheValueIntoAList)
{
    BencodedDict d;
    // With multiple set, a second string under the same key turns the value into a list, and later
    // strings are appended to it.
    d.add_string("k", true)->set("one");
    d.add_string("k", true)->set("two");
    d.add_string("k", true)->set("three");
    EXPECT_EQ(written(d), "d1:kl3:one3:two5:threeee");
    BencodedDict single;
    single.add_string("k", false)->set("one");
    single.add_string("k", false)->set("two");
    EXPECT_EQ(written(single), "d1:k3:twoe") << "without multiple the stored string is handed back";
}

TEST(BencodedDict, StringsAndHelpers)
{
    BencodedDict d;
    d.insert_string("a", "xyz");
    d.insert_string(std::string("b"), std::string("p\0q", 3));
    // A null string is stored as an empty string, written as "0:".
    d.insert_string("c", nullptr);
    // The length 6 keeps only "longer", giving 34 bytes for the whole dictionary.
    d.insert_string("d", "longer text", 6);
    EXPECT_EQ(written(d), std::string("d1:a3:xyz1:b3:p\0q1:c0:1:d6:longere", 34));
    // get_string_dup returns a malloc'd copy to be released with free, or null for a missing key.
    char* dup = d.get_string_dup("a");
    EXPECT_STREQ(dup, "xyz");
    std::free(dup);
    EXPECT_EQ(d.get_string_dup("missing"), nullptr);
    EXPECT_STREQ(d.get_string("c"), "") << "an empty string is never null";
}

TEST(BencEmitter, IntegersAndSkippedCells)
{
    BencodedList l;
    l.append_int(-1);
    // 1 << 40 is written as 1099511627776, and INT64_MIN is written in full. The empty cell
    // appended after them writes nothing.
    l.append_int64(int64_t{1} << 40);
    l.append_int64(INT64_MIN);
    BencEntity empty;
    l.append(empty);
    EXPECT_EQ(written(l), "li-1ei1099511627776ei-9223372036854775808ee");

    BencodedDict d;
    d.insert("gone", -1, BencEntity());
    d.insert_int("kept", 1);
    EXPECT_EQ(written(d), "d4:kepti1ee") << "an empty value leaves its key out";
    BencEntity none;
    // An empty cell serialises to nothing at all.
    EXPECT_EQ(written(none), "");
}

TEST(BencEmitter, MovedFromCellsAreLeftOut)
{
    BencodedDict d = parsed_dict("d1:ad1:xi1ee1:bli1ei2eee");
    // Constructing from a cell takes its value and leaves the cell empty. The emitter then leaves
    // out "a" entirely and the first element of "b".
    BencEntity taken(*d.get("a"));
    BencEntity element(*d.get_list("b")->get(0));
    EXPECT_EQ(written(d), "d1:bli2eee");
    const std::string out = written(d);
    BencEntity back;
    // The output with the taken cells left out still parses.
    EXPECT_TRUE(BencEntity::parse_whole(out.data(), out.size(), back));
    EXPECT_EQ(written(taken), "d1:xi1ee");
}

TEST(BencEmitter, TakeResultEmptiesTheOutput)
{
    BencodedEmitter emitter;
    BencodedList l;
    l.append_string("ab");
    emitter.emit(l);
    // Raw bytes can be appended after an emitted value.
    emitter.append_byte('x');
    emitter.append_bytes("yz", 2);
    size_t len = 0;
    unsigned char* out = emitter.take_result(&len);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), "l2:abexyz");
    std::free(out);
    // take_result handed over the output, so a second call finds nothing left.
    out = emitter.take_result(&len);
    EXPECT_EQ(len, 0u);
    std::free(out);
}

// Records each index the lazy list asked its callback for.
struct LazySource {
    std::vector<size_t> asked;
};

// Fills the cell with index * 10, so element 2 becomes 20.
void lazy_element(void* user_data, size_t index, BencEntity* cell)
{
    auto* source = static_cast<LazySource*>(user_data);
    source->asked.push_back(index);
    cell->set_int64(static_cast<int64_t>(index * 10));
}

TEST(BencodedList, LazyListMakesOneElementAtATime)
{
    LazySource source;
    BencodedDict d;
    BencEntity lazy;
    // A list of three elements made on demand, with source handed back to the callback as its user
    // data.
    lazy.set_lazy_list(lazy_element, 3, &source);
    d.insert("l", -1, lazy);
    EXPECT_EQ(written(d), "d1:lli0ei10ei20eee");
    EXPECT_EQ(source.asked, (std::vector<size_t>{0, 1, 2}));

    BencodedList* list = d.get_any_list("l");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(d.get_list("l"), nullptr) << "get_list wants a plain list";
    EXPECT_EQ(list->size(), 3u);
    source.asked.clear();
    EXPECT_EQ(list->get_int(1), 10);
    EXPECT_EQ(list->get_int(1), 10);
    EXPECT_EQ(list->get_int(2), 20);
    // The second read of element 1 was served from the cache, so the callback was asked only for 1
    // and 2.
    EXPECT_EQ(source.asked, (std::vector<size_t>{1, 2})) << "the cached element is reused";
    EXPECT_EQ(list->append_int(5), nullptr) << "a lazy list is read-only";

    BencEntity copy;
    // copy_from asks for all three elements, so the copy holds plain ones.
    copy.copy_from(d);
    source.asked.clear();
    EXPECT_EQ(written(copy), "d1:lli0ei10ei20eee");
    EXPECT_TRUE(source.asked.empty()) << "the copy holds plain elements";
}

TEST(BencodedList, AppendGetAndErase)
{
    BencodedList l;
    l.append_string("a");
    l.append_dict()->insert_int("x", 1);
    l.append_list()->append_int(2);
    l.append_int(3);
    EXPECT_EQ(l.size(), 4u);
    EXPECT_EQ(l.get_std_string(0), "a");
    EXPECT_NE(l.get_dict(1), nullptr);
    EXPECT_NE(l.get_list(2), nullptr);
    EXPECT_EQ(l.get_dict(2), nullptr);
    EXPECT_EQ(l.get(4), nullptr);
    EXPECT_EQ(l.get_int(9, -5), -5);
    // Erasing index 1 removes the dictionary, and an index past the end is ignored.
    l.erase(1);
    l.erase(99);
    EXPECT_EQ(written(l), "l1:ali2eei3ee");
}

TEST(BencEntity, MovesTakeTheValueAndLeaveTheSourceEmpty)
{
    BencodedDict d = parsed_dict("d1:ali1eee");
    // The constructor takes the value and leaves d with type 0.
    BencEntity moved(d);
    EXPECT_EQ(d.type, 0);
    EXPECT_EQ(moved.type, BencEntity::kDict);
    BencEntity assigned;
    assigned.set_int(9);
    // Assignment takes the value as well, emptying moved.
    assigned = moved;
    EXPECT_EQ(moved.type, 0);
    EXPECT_EQ(written(assigned), "d1:ali1eee");
    // Assigning a part of a value to the value itself keeps the part.
    BencEntity* inner = reinterpret_cast<BencodedDict*>(&assigned)->get("a");
    // Assigning a part of the value into the whole keeps the part, here the list under "a".
    assigned = *inner;
    EXPECT_EQ(written(assigned), "li1ee");
    assigned = assigned;
    EXPECT_EQ(written(assigned), "li1ee");
}

TEST(BencEntity, CopyFromIsDeepAndLeavesTheSource)
{
    BencodedDict src = parsed_dict("d1:ali1e2:xye1:bd1:ci-3eee");
    BencEntity copy;
    // The copy is deep: appending to the copy's list leaves the source's text unchanged.
    copy.copy_from(src);
    EXPECT_EQ(written(copy), written(src));
    auto* copy_dict = reinterpret_cast<BencodedDict*>(&copy);
    copy_dict->get_list("a")->append_int(5);
    EXPECT_EQ(written(src), "d1:ali1e2:xye1:bd1:ci-3eee");
    // Copying a part of our own value into ourselves.
    copy.copy_from(*copy_dict->get("b"));
    EXPECT_EQ(written(copy), "d1:ci-3ee");
}

TEST(BencEntity, ScalarsAndNumberText)
{
    BencEntity e;
    e.set_int(-1);
    EXPECT_EQ(e.type, BencEntity::kInt);
    EXPECT_EQ(e.as_int64(), -1);
    e.set_int64(int64_t{1} << 40);
    // as_int gives the low 32 bits of 1 << 40, which are 0, rather than the fallback 7.
    EXPECT_EQ(e.as_int(7), 0) << "low 32 bits";
    // number_text_as_int answers the fallback when the cell is not number text.
    EXPECT_EQ(e.number_text_as_int(42), 42) << "not number text: fallback";
    // Leading spaces are skipped and the text after the digits is ignored, giving the 64-bit
    // integer -12.
    e.set_int_from_text("  -12abc");
    EXPECT_EQ(e.type, BencEntity::kInt64);
    EXPECT_EQ(e.as_int64(), -12);
    EXPECT_EQ(e.get_std_string(), "");
    // Only the first 3 bytes are kept, "hel", and as_int on a string cell answers the fallback.
    BencEntityMem s("hello", 3);
    EXPECT_EQ(s.as_int(5), 5);
    EXPECT_EQ(s.get_std_string(), "hel");
    s.set(reinterpret_cast<const unsigned char*>("a\0b"), 3);
    EXPECT_EQ(s.size(), 3u);
    // set(nullptr) empties the string, and data() still points at an empty text.
    s.set(nullptr);
    EXPECT_EQ(s.size(), 0u);
    EXPECT_STREQ(s.data(), "");
}

// Counts destructions in a shared counter, so the test can see when release deletes the object.
struct Counted : BencodedDict {
    static inline int destroyed = 0;
    ~Counted() override { ++destroyed; }
};

// A new object starts at count 0, each add_ref answers the new count, and the release that reaches
// 0 deletes the object.
TEST(RefBase, LastReleaseDeletes)
{
    Counted::destroyed = 0;
    auto* d = new Counted();
    EXPECT_EQ(d->add_ref(), 1);
    EXPECT_EQ(d->add_ref(), 2);
    EXPECT_EQ(d->release(), 1);
    EXPECT_EQ(Counted::destroyed, 0);
    EXPECT_EQ(d->release(), 0);
    EXPECT_EQ(Counted::destroyed, 1);
}

}  // namespace
