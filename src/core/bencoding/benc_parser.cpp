/*
 * Turns bencoded bytes into BencEntity trees and back. BencParser splits the input into tokens,
 * and parse_with pulls them one at a time to build the tree on an explicit stack of open
 * containers, asking an AllocRegime how to store keys, strings and integers. BencParserElement is
 * a tokenizer that parse_with_element_ranges plugs into the same loop: it watches keys and depth
 * as tokens pass and records the byte range of the first value whose keys follow a chosen path.
 * Every parse entry point empties the target first and leaves it empty on failure; serialize hands
 * a tree to BencodedEmitter.
 */
#include "core/bencoding/benc_parser.h"

#include <cstdint>
#include <cstring>
#include <limits>

#include "core/bencoding/bencoded_emitter.h"

// Skips white space (space and tab through carriage return) and takes one optional sign; the first
// non-digit byte after that ends the number.
int64_t benc_read_int64(const unsigned char* text, size_t len) noexcept
{
    const unsigned char* p = text;
    const unsigned char* end = text + len;
    while (p != end && (*p == ' ' || (*p >= '\t' && *p <= '\r')))
        ++p;
    bool negative = false;
    if (p != end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    // Accumulate as a negative number: its range holds the smallest value.
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    int64_t value = 0;
    for (; p != end && *p >= '0' && *p <= '9'; ++p) {
        const int digit = *p - '0';
        // value*10 - digit stays at or above the minimum only while value >= (kMin + digit) / 10,
        // with division truncating toward zero; from -922337203685477580, digit 8 reaches the
        // minimum exactly, and digit 9 saturates.
        if (value < (kMin + digit) / 10) {
            return negative ? kMin : std::numeric_limits<int64_t>::max();
        }
        value = value * 10 - digit;
    }
    if (negative)
        return value;
    // A positive input of exactly 9223372036854775808 lands on the minimum, which has no positive
    // counterpart, so it saturates to the maximum.
    return value == kMin ? std::numeric_limits<int64_t>::max() : -value;
}

// ---- storage policy ----

BencEntity::AllocRegime::~AllocRegime() = default;

std::string BencEntity::AllocateMemRegime::make_key(const unsigned char* text, size_t len)
{
    return std::string(reinterpret_cast<const char*>(text), len);
}

BencBytes* BencEntity::AllocateMemRegime::make_number_text(const unsigned char* text, size_t len)
{
    return make_byte_string(text, len);
}

BencBytes* BencEntity::AllocateMemRegime::make_string(const unsigned char* text, size_t len)
{
    return make_byte_string(text, len);
}

// Integers are therefore always converted, through benc_read_int64, to 64-bit numbers by
// value_from_token.
bool BencEntity::AllocateMemRegime::keep_numbers_as_text()
{
    return false;
}

// ---- tokenizer ----

IBencParser::~IBencParser() = default;

// Works on a local pointer and moves cursor_ only on success, so a null return leaves the position
// unchanged. For "3:abc", n becomes 3, p points at 'a', and cursor_ moves past "abc".
const unsigned char* BencParser::read_string_token(size_t* len) noexcept
{
    const unsigned char* p = cursor_;
    size_t n = 0;
    for (;;) {
        if (p >= end_)
            return nullptr;
        const unsigned char c = *p++;
        if (c == ':')
            break;
        if (c < '0' || c > '9')
            return nullptr;
        // Give up as soon as the length cannot fit in what is left.
        if (n > (std::numeric_limits<size_t>::max() - 9) / 10)
            return nullptr;
        n = n * 10 + static_cast<size_t>(c - '0');
        if (n > static_cast<size_t>(end_ - p))
            return nullptr;
    }
    // Rejects a length with no digits, as in ":abc".
    if (p == cursor_ + 1)  // no digit before ':'
        return nullptr;
    // The ':' itself uses up one byte, so this repeats the check: for "3:ab", n = 3 passes before
    // the ':' but only 2 bytes remain after it.
    if (n > static_cast<size_t>(end_ - p))
        return nullptr;
    cursor_ = p + n;
    *len = n;
    return p;
}

// Does not check the digits: "i4x2e" hands on "4x2", which benc_read_int64 reads as 4. With no
// 'e', the rest of the input is the text, and the enclosing container then fails at end of input.
const unsigned char* BencParser::read_int_token(size_t* len) noexcept
{
    const unsigned char* text = cursor_;
    const size_t left = static_cast<size_t>(end_ - cursor_);
    const void* e = left ? std::memchr(text, 'e', left) : nullptr;
    if (e) {
        *len = static_cast<size_t>(static_cast<const unsigned char*>(e) - text);
        cursor_ = static_cast<const unsigned char*>(e) + 1;
    } else {
        *len = left;
        cursor_ = end_;
    }
    return text;
}

// Only the BencParserElement override uses key_position.
int BencParser::next_token(const unsigned char** text, size_t* len, bool /*key_position*/)
{
    if (cursor_ == end_)
        return kEndOfInput;
    if (cursor_ > end_)
        return kError;
    const unsigned char c = *cursor_;
    // A digit starts a length-prefixed string and stays in place for read_string_token; every
    // other token consumes its one marker byte first.
    if (c >= '0' && c <= '9') {
        const unsigned char* s = read_string_token(len);
        if (!s)
            return kError;
        *text = s;
        return kString;
    }
    ++cursor_;
    switch (c) {
    case 'i':
        *text = read_int_token(len);
        return kInt;
    case 'l':
        return kListStart;
    case 'd':
        return kDictStart;
    case 'e':
        return kEnd;
    default:
        return kError;
    }
}

// ---- element range ----

BencParserElement::BencParserElement(const unsigned char* start, const unsigned char* end,
                                     const std::vector<const char*>& paths)
    : BencParser(start, end), paths_(paths)
{
}

// A start with no end (a container element never closed) reports two nulls.
void BencParserElement::element_range(const unsigned char** out_start, const unsigned char** out_end) const noexcept
{
    const bool found = element_start_ && element_end_;
    if (out_start)
        *out_start = found ? element_start_ : nullptr;
    if (out_end)
        *out_end = found ? element_end_ : nullptr;
}

// Only the first path whose first key equals this key is chosen. Its keys are kept as pointers
// into the caller's path strings, so those strings must outlive the parse. Null paths are skipped.
void BencParserElement::choose_path(const unsigned char* key, size_t len)
{
    for (const char* path : paths_) {
        if (!path)
            continue;
        const size_t first = std::strlen(path);
        if (first != len || std::memcmp(path, key, len) != 0)
            continue;
        for (const char* k = path; *k; k += std::strlen(k) + 1)
            chosen_.push_back({reinterpret_cast<const unsigned char*>(k), std::strlen(k)});
        return;
    }
}

bool BencParserElement::path_key_is(size_t index, const unsigned char* key, size_t len) const
{
    return index < chosen_.size() && chosen_[index].len == len && std::memcmp(chosen_[index].text, key, len) == 0;
}

// Depths outside 1..64 have no bit and are ignored.
void BencParserElement::set_match(int depth, bool matched)
{
    if (depth < 1 || depth > 64)
        return;
    const uint64_t bit = uint64_t{1} << (depth - 1);
    matched_ = matched ? (matched_ | bit) : (matched_ & ~bit);
}

bool BencParserElement::all_depths_matched() const
{
    if (depth_ < 1 || depth_ > 64)
        return false;
    // The mask covers depths 1..depth_, so depth 2 wants 0b11; 64 is handled apart because
    // shifting a 64-bit one by 64 is undefined.
    const uint64_t want = depth_ == 64 ? ~uint64_t{0} : (uint64_t{1} << depth_) - 1;
    return (matched_ & want) == want;
}

// Keys either choose a path or set the match bit of their depth. The value after a key is the
// element when all depths matched and the path's last key was the one read. For path "a\0v\0" on
// "d1:ad1:vi5eee", "a" is chosen at depth 1, the inner dictionary raises path_index_ to 1, "v"
// matches chosen_[1], and i5e is recorded from 'i' to just past 'e'.
int BencParserElement::next_token(const unsigned char** text, size_t* len, bool key_position)
{
    // The token's first byte, kept as the element's start.
    const unsigned char* before = cursor_;
    const int token = BencParser::next_token(text, len, key_position);
    if (element_start_ && element_end_)
        return token;

    switch (token) {
    case kString:
        if (key_position && depth_ >= 1) {
            pending_key_ = *text;
            pending_key_len_ = *len;
            if (chosen_.empty()) {
                choose_path(*text, *len);
                if (!chosen_.empty())
                    set_match(depth_, true);
            } else {
                set_match(depth_, path_key_is(path_index_, *text, *len));
            }
            return token;
        }
        break;
    case kInt:
    case kListStart:
    case kDictStart:
        break;
    case kEnd:
        pending_key_ = nullptr;
        // The 'e' closing the element container is read at the element's own depth, so the end
        // falls just past it.
        if (element_start_ && !element_end_ && depth_ == element_depth_)
            element_end_ = cursor_;
        // Clears the closing level's bit, so a later sibling key must match again.
        set_match(depth_, false);
        if (depth_ > 0) {
            // Containers opened after the choice are nested inside those
            // opened before it, so they close first.
            if (path_index_ > 0)
                --path_index_;
            else if (entered_before_choice_ > 0)
                --entered_before_choice_;
            --depth_;
        }
        return token;
    default:
        return token;
    }

    // A value: is it the element?
    const bool is_element = pending_key_ && !element_start_ && !chosen_.empty() && all_depths_matched() &&
                            path_index_ + 1 == chosen_.size();
    pending_key_ = nullptr;
    if (is_element) {
        element_start_ = before;
        // Strings and integers end with their token; containers end at their closing 'e'.
        if (token == kString || token == kInt)
            element_end_ = cursor_;
    }
    if (token == kListStart || token == kDictStart) {
        // Containers opened before a path is chosen are counted separately, so closing them does
        // not move path_index_.
        if (chosen_.empty())
            ++entered_before_choice_;
        else
            ++path_index_;
        ++depth_;
        if (is_element)
            element_depth_ = depth_;
    }
    return token;
}

// ---- parse ----

namespace {

struct OpenContainer {
    BencEntity* cell;
    BencDictMap::iterator last;  // entry inserted last (dictionaries)
    bool has_last;
};

}  // namespace

// Only the first value is read; the returned position may lie before end, with the trailing bytes
// left to the caller.
const unsigned char* BencEntity::parse(const unsigned char* start, BencEntity& target, const unsigned char* end)
{
    BencParser parser(start, end);
    AllocateMemRegime regime;
    return parse_with(parser, regime, target) ? parser.position() : nullptr;
}

const char* BencEntity::parse(const char* start, BencEntity& target, const char* end)
{
    const unsigned char* p = parse(reinterpret_cast<const unsigned char*>(start), target,
                                   reinterpret_cast<const unsigned char*>(end));
    return reinterpret_cast<const char*>(p);
}

// Trailing bytes make the answer false, yet target still holds the parsed value.
bool BencEntity::parse_whole(const void* data, size_t len, BencEntity& target)
{
    const auto* start = static_cast<const unsigned char*>(data);
    if (!start) {
        target.free_value();
        return false;
    }
    return parse(start, target, start + len) == start + len;
}

const unsigned char* BencEntity::parse_with_element_ranges(const unsigned char* start, BencEntity& target,
                                                           const unsigned char* end,
                                                           const std::vector<const char*>& paths,
                                                           const unsigned char** out_start,
                                                           const unsigned char** out_end)
{
    BencParserElement parser(start, end, paths);
    AllocateMemRegime regime;
    if (!parse_with(parser, regime, target))
        return nullptr;
    parser.element_range(out_start, out_end);
    return parser.position();
}

const unsigned char* BencEntity::parse_with_element_ranges(const unsigned char* start, BencEntity& target,
                                                           const unsigned char* end, const char* path,
                                                           const unsigned char** out_start,
                                                           const unsigned char** out_end)
{
    // A null path is skipped by choose_path, so no range is reported.
    const std::vector<const char*> paths{path};
    return parse_with_element_ranges(start, target, end, paths, out_start, out_end);
}

// Any token other than kInt, kString and kListStart is taken as a dictionary start, so callers
// must filter out kEnd, kError and kEndOfInput first.
bool BencEntity::value_from_token(int token, const unsigned char* text, size_t len, AllocRegime& regime)
{
    switch (token) {
    case IBencParser::kInt:
        if (regime.keep_numbers_as_text()) {
            payload_.bytes = regime.make_number_text(text, len);
            type = kNumberText;
        } else {
            set_int64(benc_read_int64(text, len));
        }
        return false;
    case IBencParser::kString:
        payload_.bytes = regime.make_string(text, len);
        type = kString;
        return false;
    case IBencParser::kListStart:
        payload_.list = new std::vector<BencEntity>();
        type = kList;
        return true;
    default:
        payload_.dict = new BencDictMap();
        type = kDict;
        return true;
    }
}

// Iterates instead of recursing. The top container reads tokens until its kEnd pops it, or until a
// value opens a container, which is pushed and filled before the parent reads on. Stack pointers
// stay valid because only the top container grows.
bool BencEntity::parse_with(BencParser& parser, AllocRegime& regime, BencEntity& target)
{
    target.free_value();
    const unsigned char* text = nullptr;
    size_t len = 0;
    const int first = parser.next_token(&text, &len, false);
    // A bare string or integer at the top is refused; target is already empty.
    if (first != IBencParser::kListStart && first != IBencParser::kDictStart)
        return false;

    try {
        // Target takes the first slot, so at most kMaxDepth containers, the outermost included,
        // are open at once.
        OpenContainer stack[kMaxDepth];
        int depth = 0;
        target.value_from_token(first, text, len, regime);
        stack[depth++] = {&target, {}, false};

        while (depth > 0) {
            OpenContainer& top = stack[depth - 1];
            BencEntity* opened = nullptr;
            if (top.cell->type == kList) {
                std::vector<BencEntity>& list = *top.cell->payload_.list;
                for (;;) {
                    const int token = parser.next_token(&text, &len, false);
                    if (token == IBencParser::kError || token == IBencParser::kEndOfInput) {
                        target.free_value();
                        return false;
                    }
                    if (token == IBencParser::kEnd)
                        break;
                    // Reserves room for 16 elements at the first append; growth beyond that is
                    // left to the vector.
                    if (list.size() < 16)
                        list.reserve(16);
                    BencEntity& element = list.emplace_back();
                    if (element.value_from_token(token, text, len, regime)) {
                        opened = &element;
                        break;
                    }
                }
            } else {
                BencDictMap& dict = *top.cell->payload_.dict;
                for (;;) {
                    // Keys are read with key_position true, so a tracking tokenizer can tell keys
                    // from values.
                    int token = parser.next_token(&text, &len, true);
                    if (token == IBencParser::kEnd)
                        break;
                    // Anything but a string key fails, including end of input in a truncated
                    // dictionary.
                    if (token != IBencParser::kString) {
                        target.free_value();
                        return false;
                    }
                    const unsigned char* key = text;
                    const size_t key_len = len;
                    token = parser.next_token(&text, &len, false);
                    if (token == IBencParser::kError || token == IBencParser::kEnd ||
                        token == IBencParser::kEndOfInput) {
                        target.free_value();
                        return false;
                    }
                    // Input in key order lands right after the last entry.
                    const auto hint = top.has_last ? std::next(top.last) : dict.end();
                    const size_t before = dict.size();
                    // The hint only saves a search; keys out of order are still accepted and
                    // stored in sorted place.
                    auto it = dict.emplace_hint(hint, regime.make_key(key, key_len), BencEntity());
                    // A duplicate key leaves the size unchanged and fails the whole parse.
                    if (dict.size() == before) {
                        target.free_value();
                        return false;
                    }
                    top.last = it;
                    top.has_last = true;
                    if (it->second.value_from_token(token, text, len, regime)) {
                        opened = &it->second;
                        break;
                    }
                }
            }
            if (!opened) {
                // Its kEnd was read: pop it, and the parent reads its next token.
                --depth;
                continue;
            }
            // A 65th nested container fails the parse.
            if (depth == kMaxDepth) {
                target.free_value();
                return false;
            }
            stack[depth++] = {opened, {}, false};
        }
    } catch (...) {
        // A throwing allocation frees the partial tree before the exception propagates.
        target.free_value();
        throw;
    }
    return true;
}

// The emitter builds the buffer, and take_result passes it and its length to the caller.
unsigned char* BencEntity::serialize(const BencEntity& entity, size_t* out_len)
{
    BencodedEmitter emitter;
    emitter.emit(entity);
    return emitter.take_result(out_len);
}
