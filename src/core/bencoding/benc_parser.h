#pragma once

// Bytes to `BencEntity` values. Input is hostile: the tokenizer never reads
// outside [start, end), string lengths are checked against the bytes left as
// they are read, and the parse keeps its own bounded stack of open containers
// (at most `BencEntity::kMaxDepth`) instead of recursing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/bencoding/benc_entity.h"

// Reads integer text as strtoll does in base 10 (leading white space and a
// sign accepted, stops at the first non-digit, "" gives 0, saturates at the
// 64-bit limits), without needing a terminating zero.
int64_t benc_read_int64(const unsigned char* text, size_t len) noexcept;

// Where the parser keeps what it reads.
struct BencEntity::AllocRegime {
    virtual ~AllocRegime();
    virtual std::string make_key(const unsigned char* text, size_t len) = 0;
    virtual BencBytes* make_number_text(const unsigned char* text, size_t len) = 0;
    virtual BencBytes* make_string(const unsigned char* text, size_t len) = 0;
    // True keeps integers as text (type 8) instead of converting them (type 2).
    virtual bool keep_numbers_as_text() = 0;
};

struct BencEntity::AllocateMemRegime : virtual BencEntity::AllocRegime {
    std::string make_key(const unsigned char* text, size_t len) override;
    BencBytes* make_number_text(const unsigned char* text, size_t len) override;
    BencBytes* make_string(const unsigned char* text, size_t len) override;
    bool keep_numbers_as_text() override;
};

class IBencParser {
public:
    enum Token : int {
        kError = 0,
        kInt = 1,         // text: the characters between 'i' and 'e'
        kString = 2,      // text: the string's bytes
        kListStart = 3,
        kDictStart = 4,
        kEnd = 5,
        kEndOfInput = 6,
    };

    virtual ~IBencParser();
    virtual int next_token(const unsigned char** text, size_t* len, bool key_position) = 0;
};

class BencParser : public IBencParser {
public:
    BencParser(const unsigned char* start, const unsigned char* end) noexcept : cursor_(start), end_(end) {}

    int next_token(const unsigned char** text, size_t* len, bool key_position) override;

    // With the cursor on the first digit of a length prefix: the string's
    // bytes and length, cursor past them; null when malformed or short.
    const unsigned char* read_string_token(size_t* len) noexcept;
    // With the cursor just after 'i': the text up to the next 'e' and its
    // length, cursor past the 'e' (or at the end when there is none).
    const unsigned char* read_int_token(size_t* len) noexcept;

    const unsigned char* position() const noexcept { return cursor_; }

protected:
    const unsigned char* cursor_;
    const unsigned char* end_;
};

// A tokenizer that also finds the byte range of the first value whose key path
// from the top-level dictionary equals one of the given paths.
class BencParserElement : public BencParser {
public:
    BencParserElement(const unsigned char* start, const unsigned char* end,
                      const std::vector<const char*>& paths);

    int next_token(const unsigned char** text, size_t* len, bool key_position) override;

    // The element's start and end, or two nulls when none was found.
    void element_range(const unsigned char** out_start, const unsigned char** out_end) const noexcept;

private:
    struct Key {
        const unsigned char* text;
        size_t len;
    };

    void choose_path(const unsigned char* key, size_t len);
    bool path_key_is(size_t index, const unsigned char* key, size_t len) const;
    bool all_depths_matched() const;
    void set_match(int depth, bool matched);

    int depth_ = 0;
    int element_depth_ = 0;
    const unsigned char* element_start_ = nullptr;
    const unsigned char* element_end_ = nullptr;
    const unsigned char* pending_key_ = nullptr;
    size_t pending_key_len_ = 0;
    std::vector<const char*> paths_;
    std::vector<Key> chosen_;  // keys of the chosen path; empty until chosen
    uint64_t matched_ = 0;     // bit d-1 set: the key read at depth d matched
    int entered_before_choice_ = 0;
    size_t path_index_ = 0;    // the chosen path's key for the current depth
};
