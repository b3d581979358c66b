#pragma once

// The in-memory tree of bencoded values: one 32-byte cell type (`BencEntity`)
// and the views used on a cell of the matching type (`BencEntityMem` for byte
// strings, `BencodedList`, `BencodedDict`).
//
// Cells move, they never copy: constructing or assigning from another cell
// takes its value and leaves it empty (type 0). Only `copy_from` deep-copies.
// Dictionaries keep their keys in byte order whatever order they were added in,
// and `insert` never replaces an existing value.
//
// A pointer to a cell of type 5 may be used as a `BencodedDict` (type 4 or 6 as
// a `BencodedList`, type 3 as a `BencEntityMem`); the typed getters hand out
// such pointers. The view operations check the cell's type and answer null, an
// empty string or the default when it does not match.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/bencoding/ref_base.h"

class BencEntity;
class BencEntityMem;
class BencodedList;
class BencodedDict;
struct BencLazyList;
class BencParser;

// Storage of a byte string or a number kept as text: the length, then the
// bytes and one 0 byte that is not part of the value, in one allocation.
struct BencBytes {
    size_t size;
    unsigned char* data() noexcept { return reinterpret_cast<unsigned char*>(this + 1); }
    const unsigned char* data() const noexcept { return reinterpret_cast<const unsigned char*>(this + 1); }
};

// A new byte string of n bytes (data may be null when n is 0).
BencBytes* make_byte_string(const void* data, size_t n);
// Replaces the content of *s by n bytes; *s may be reallocated.
void assign_byte_string(BencBytes*& s, const void* data, size_t n);
// Inserts n bytes before the trailing 0; *s may be reallocated.
void append_to_byte_string(BencBytes*& s, const void* data, size_t n);
void free_byte_string(BencBytes* s) noexcept;

// Dictionary storage. std::string keeps the key's bytes followed by a 0 byte
// and compares as unsigned bytes, which gives the order written out.
using BencDictMap = std::map<std::string, BencEntity, std::less<>>;

// The view operations live in these data-less bases of the cell, so that a
// cell's own type is what it is viewed as, whatever class it was created as.
class BencEntityMemOps {
public:
    // Replaces the bytes. A length of -1 (any value above PTRDIFF_MAX) reads
    // data up to its terminating zero; null data or length 0 gives "".
    void set(const char* data, size_t len);
    void set(const char* text);
    // Exactly len bytes, zeros included.
    void set(const unsigned char* data, size_t len);
    void assign(const void* data, size_t len);

    // The bytes (never null) and their count.
    const char* data() const;
    size_t size() const;

private:
    BencEntity& cell();
    const BencEntity& cell() const;
};

// Type 4 (plain list) and type 6 (lazy list, read-only).
class BencodedListOps {
public:
    size_t size() const;
    BencEntity* get(size_t index) const;
    BencodedDict* get_dict(size_t index) const;
    BencodedList* get_list(size_t index) const;
    const char* get_string(size_t index, size_t* out_len = nullptr) const;
    std::string get_std_string(size_t index, size_t* out_len = nullptr) const;
    int32_t get_int(size_t index, int32_t def = 0) const;
    int64_t get_int64(size_t index, int64_t def = 0) const;

    // Moves the cell's value into a new last element and returns it.
    BencEntity* append(BencEntity& cell);
    BencEntity* append(BencEntity&& cell);
    // A length of -1 reads data up to its terminating zero; null data gives "".
    BencEntityMem* append_string(const char* data, size_t len);
    BencEntityMem* append_string(const char* text);
    BencEntity* append_int(int32_t value);
    BencEntity* append_int64(int64_t value);
    BencodedDict* append_dict();
    BencodedList* append_list();
    void erase(size_t index);
    void reserve_hint(size_t count);

private:
    BencEntity& cell();
    const BencEntity& cell() const;
};

class BencodedDictOps {
public:
    // Keys given as text and length: a length of -1 (any value above
    // PTRDIFF_MAX) means the key runs to its terminating zero.
    BencEntity* get(const char* key, size_t len = size_t(-1));
    const BencEntity* get(const char* key, size_t len = size_t(-1)) const;
    BencodedDict* get_dict(const char* key, size_t len = size_t(-1));
    const BencodedDict* get_dict(const char* key, size_t len = size_t(-1)) const;
    BencodedList* get_list(const char* key, size_t len = size_t(-1));
    const BencodedList* get_list(const char* key, size_t len = size_t(-1)) const;
    // A list of type 4 or 6.
    BencodedList* get_any_list(const char* key, size_t len = size_t(-1));
    const BencodedList* get_any_list(const char* key, size_t len = size_t(-1)) const;

    const char* get_string(const char* key, size_t* out_len = nullptr) const;
    // The bytes only when the string is exactly n bytes long (n > 0).
    const char* get_string_of_length(const char* key, size_t n) const;
    // A strdup copy the caller frees, or null.
    char* get_string_dup(const char* key) const;
    std::string get_std_string(const char* key, size_t* out_len = nullptr) const;
    int32_t get_int(const char* key, int32_t def = 0) const;
    int64_t get_int64(const char* key, int64_t def = 0) const;

    // When the key is absent the new entry takes the cell's value; when present
    // the stored value stays and the cell's value is released. Either way the
    // cell ends empty and the stored value is returned.
    BencEntity* insert(const char* key, size_t len, BencEntity& cell);
    BencEntity* insert(const char* key, size_t len, BencEntity&& cell);
    BencEntity* insert_string(const char* key, const char* data, size_t len);
    BencEntity* insert_string(const char* key, const char* text);
    // The key is used up to its first zero byte, the value whole.
    BencEntity* insert_string(const std::string& key, const std::string& value);
    BencEntity* insert_int(const char* key, int32_t value);
    BencEntity* insert_int64(const char* key, int64_t value);
    BencodedDict* insert_dict(const char* key, size_t len = size_t(-1));
    BencodedList* insert_list(const char* key, size_t len = size_t(-1));
    // With multiple set and the key present, the stored value becomes a list
    // (the old value its first element) and a new empty string is appended to
    // it; otherwise an empty string is inserted under the key.
    BencEntityMem* add_string(const char* key, bool multiple);
    void erase(const char* key);

    // Entries in key order.
    size_t size() const;
    BencDictMap::iterator begin();
    BencDictMap::iterator end();
    BencDictMap::const_iterator begin() const;
    BencDictMap::const_iterator end() const;

private:
    BencEntity& cell();
    const BencEntity& cell() const;
    BencDictMap* map() const;
};

class BencEntity : public RefBase,
                   protected BencEntityMemOps,
                   protected BencodedListOps,
                   protected BencodedDictOps {
public:
    enum Type : int {
        kNone = 0,
        kInt = 1,
        kInt64 = 2,
        kString = 3,
        kList = 4,
        kDict = 5,
        kLazyList = 6,
        kNumberText = 8,
        kReserved253 = 253,
        kReserved254 = 254,
    };

    // Fills `cell` with element `index` of a lazy list.
    using LazyListCallback = void (*)(void* user_data, size_t index, BencEntity* cell);

    struct AllocRegime;        // parser storage policy (benc_parser.h)
    struct AllocateMemRegime;  // its one implementation

    BencEntity() noexcept : type(kNone) { payload_.num = 0; }
    BencEntity(BencEntity& other) noexcept;
    BencEntity(BencEntity&& other) noexcept;
    BencEntity& operator=(BencEntity& other) noexcept;
    BencEntity& operator=(BencEntity&& other) noexcept;
    ~BencEntity() override;

    // Forgets the value without releasing it (it was handed on already).
    void init_empty() noexcept;
    void free_value() noexcept;

    void set_int(int32_t value);
    void set_int64(int64_t value);
    // Reads the text as strtoll does in base 10.
    void set_int_from_text(const char* text);
    void set_lazy_list(LazyListCallback callback, size_t count, void* user_data);

    int32_t as_int(int32_t def = 0) const;
    int64_t as_int64(int64_t def = 0) const;
    std::string get_std_string(size_t* out_len = nullptr) const;
    // For a number kept as text: converts it (type 1, or type 2 for the
    // 64-bit form) and returns it; otherwise returns the fallback.
    int32_t number_text_as_int(int32_t fallback);
    int64_t number_text_as_int64(int64_t fallback);

    // Replaces this value by a deep copy of src (src unchanged). A lazy list is
    // copied as a plain list of its elements.
    void copy_from(const BencEntity& src);

    // Parses one list or dictionary from [start, end) into target. Returns the
    // position just after it, or null on failure (target then empty).
    static const unsigned char* parse(const unsigned char* start, BencEntity& target,
                                      const unsigned char* end);
    static const char* parse(const char* start, BencEntity& target, const char* end);
    // True when the value fills the input exactly.
    static bool parse_whole(const void* data, size_t len, BencEntity& target);
    // As parse; on success also reports where the first value at one of the
    // key paths lies in the input (both null when there is none). A path is its
    // keys, each ended by a zero byte, then an empty key: "a\0v\0".
    static const unsigned char* parse_with_element_ranges(const unsigned char* start, BencEntity& target,
                                                          const unsigned char* end,
                                                          const std::vector<const char*>& paths,
                                                          const unsigned char** out_start,
                                                          const unsigned char** out_end);
    static const unsigned char* parse_with_element_ranges(const unsigned char* start, BencEntity& target,
                                                          const unsigned char* end, const char* path,
                                                          const unsigned char** out_start,
                                                          const unsigned char** out_end);
    // The canonical encoding in a malloc buffer that the caller frees.
    static unsigned char* serialize(const BencEntity& entity, size_t* out_len);

    // Values nested deeper than this are refused by the parser.
    static constexpr int kMaxDepth = 64;

protected:
    // An integer, or the value's storage as chosen by the type.
    union Payload {
        int64_t num;
        BencBytes* bytes;
        std::vector<BencEntity>* list;
        BencDictMap* dict;
        BencLazyList* lazy;
    } payload_;

public:
    int type;

protected:

    // Element `index` of a lazy list, made by its callback when not cached.
    BencEntity* lazy_element(size_t index) const;
    // Gives this empty cell the value of a token; true when it opened a container.
    bool value_from_token(int token, const unsigned char* text, size_t len, AllocRegime& regime);
    static bool parse_with(BencParser& parser, AllocRegime& regime, BencEntity& target);

    friend class BencEntityMemOps;
    friend class BencodedListOps;
    friend class BencodedDictOps;
    friend class BencodedEmitter;
};

// Lazy list record: only the element last asked for exists.
struct BencLazyList {
    BencEntity::LazyListCallback callback;
    void* user_data;
    size_t cached_index;  // all ones when nothing is cached
    BencEntity cached;
    size_t count;
};

class BencEntityMem : public BencEntity {
public:
    BencEntityMem();
    // A length of -1 reads text up to its terminating zero.
    explicit BencEntityMem(const char* text, size_t len = size_t(-1));
    ~BencEntityMem() override;

    using BencEntityMemOps::assign;
    using BencEntityMemOps::data;
    using BencEntityMemOps::set;
    using BencEntityMemOps::size;
};

class BencodedList : public BencEntity {
public:
    BencodedList();
    ~BencodedList() override;

    using BencodedListOps::append;
    using BencodedListOps::append_dict;
    using BencodedListOps::append_int;
    using BencodedListOps::append_int64;
    using BencodedListOps::append_list;
    using BencodedListOps::append_string;
    using BencodedListOps::erase;
    using BencodedListOps::get;
    using BencodedListOps::get_dict;
    using BencodedListOps::get_int;
    using BencodedListOps::get_int64;
    using BencodedListOps::get_list;
    using BencodedListOps::get_std_string;
    using BencodedListOps::get_string;
    using BencodedListOps::reserve_hint;
    using BencodedListOps::size;
};

class BencodedDict : public BencEntity {
public:
    BencodedDict();
    ~BencodedDict() override;

    using BencodedDictOps::add_string;
    using BencodedDictOps::begin;
    using BencodedDictOps::end;
    using BencodedDictOps::erase;
    using BencodedDictOps::get;
    using BencodedDictOps::get_any_list;
    using BencodedDictOps::get_dict;
    using BencodedDictOps::get_int;
    using BencodedDictOps::get_int64;
    using BencodedDictOps::get_list;
    using BencodedDictOps::get_std_string;
    using BencodedDictOps::get_string;
    using BencodedDictOps::get_string_dup;
    using BencodedDictOps::get_string_of_length;
    using BencodedDictOps::insert;
    using BencodedDictOps::insert_dict;
    using BencodedDictOps::insert_int;
    using BencodedDictOps::insert_int64;
    using BencodedDictOps::insert_list;
    using BencodedDictOps::insert_string;
    using BencodedDictOps::size;
};
