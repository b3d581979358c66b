/*
 * Implements bencoded value cells. Byte strings live in one heap block ending in a zero byte, and
 * a cell owns an int, byte string, list, dict or lazily produced list according to its type tag.
 * Copy construction, copy assignment and move all transfer ownership and leave the source empty,
 * while copy_from makes a deep copy. A lazy list keeps a single cached element that a callback
 * fills on demand, and BencEntityMemOps lets a cell be read and written as a byte string.
 */
#include "core/bencoding/benc_entity.h"

#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

#include "core/bencoding/benc_parser.h"

static_assert(sizeof(BencEntity) == 32, "a value cell is 32 bytes");

namespace {

// This is the largest payload for which the header, the bytes and the trailing zero still fit in a
// size_t, so the allocation size below cannot wrap.
constexpr size_t kMaxBytes = std::numeric_limits<size_t>::max() - sizeof(BencBytes) - 1;

BencBytes* allocate_bytes(size_t n)
{
    if (n > kMaxBytes)
        throw std::bad_alloc();
    // The block holds the header, then n bytes, then one zero byte, so data() can also be read as
    // a C string.
    void* block = ::operator new(sizeof(BencBytes) + n + 1);
    auto* s = new (block) BencBytes{n};
    s->data()[n] = 0;
    return s;
}

}  // namespace

BencBytes* make_byte_string(const void* data, size_t n)
{
    BencBytes* s = allocate_bytes(n);
    if (n)
        std::memcpy(s->data(), data, n);
    return s;
}

void assign_byte_string(BencBytes*& s, const void* data, size_t n)
{
    // The new string is built before the old one is freed, so a throw leaves s untouched and data
    // may point into s itself.
    BencBytes* fresh = make_byte_string(data, n);
    free_byte_string(s);
    s = fresh;
}

void append_to_byte_string(BencBytes*& s, const void* data, size_t n)
{
    const size_t old = s ? s->size : 0;
    // The check is written as a subtraction so that old + n cannot overflow; for example, old
    // equal to kMaxBytes leaves room only for n = 0.
    if (n > kMaxBytes - old)
        throw std::bad_alloc();
    BencBytes* fresh = allocate_bytes(old + n);
    if (old)
        std::memcpy(fresh->data(), s->data(), old);
    if (n)
        std::memcpy(fresh->data() + old, data, n);
    free_byte_string(s);
    s = fresh;
}

void free_byte_string(BencBytes* s) noexcept
{
    if (s) {
        // This pairs with the placement new over ::operator new in allocate_bytes, which is why
        // plain delete is not used.
        s->~BencBytes();
        ::operator delete(s);
    }
}

// ---- the cell ----

BencEntity::BencEntity(BencEntity& other) noexcept : RefBase(), payload_(other.payload_), type(other.type)
{
    // Even this non-const copy constructor moves: other is left empty, so "copying" a cell
    // transfers its value.
    other.init_empty();
}

BencEntity::BencEntity(BencEntity&& other) noexcept : RefBase(), payload_(other.payload_), type(other.type)
{
    other.init_empty();
}

BencEntity& BencEntity::operator=(BencEntity& other) noexcept
{
    if (this != &other) {
        // Take the value first: other may live inside our own value.
        const Payload payload = other.payload_;
        const int t = other.type;
        other.init_empty();
        free_value();
        payload_ = payload;
        type = t;
    }
    return *this;
}

BencEntity& BencEntity::operator=(BencEntity&& other) noexcept
{
    // This forwards to the lvalue overload, which already empties the source.
    return *this = static_cast<BencEntity&>(other);
}

BencEntity::~BencEntity()
{
    free_value();
}

void BencEntity::init_empty() noexcept
{
    payload_.num = 0;
    type = kNone;
}

// Int tags own nothing. After freeing, the cell is always reset to kNone with num 0, so a second
// call releases nothing.
void BencEntity::free_value() noexcept
{
    switch (type) {
    case kString:
    case kNumberText:
        free_byte_string(payload_.bytes);
        break;
    case kList:
        delete payload_.list;
        break;
    case kDict:
        delete payload_.dict;
        break;
    case kLazyList:
        delete payload_.lazy;
        break;
    default:
        break;
    }
    init_empty();
}

void BencEntity::set_int(int32_t value)
{
    free_value();
    payload_.num = value;
    type = kInt;
}

void BencEntity::set_int64(int64_t value)
{
    free_value();
    payload_.num = value;
    type = kInt64;
}

void BencEntity::set_int_from_text(const char* text)
{
    // A null text reads as 0, and the result is always stored as kInt64.
    const int64_t value = text ? benc_read_int64(reinterpret_cast<const unsigned char*>(text), std::strlen(text)) : 0;
    set_int64(value);
}

void BencEntity::set_lazy_list(LazyListCallback callback, size_t count, void* user_data)
{
    // cached_index starts at SIZE_MAX so the first lazy_element call always runs the callback. The
    // record is built before free_value, so a throwing new leaves the old value in place.
    auto* record = new BencLazyList{callback, user_data, std::numeric_limits<size_t>::max(), BencEntity(), count};
    free_value();
    payload_.lazy = record;
    type = kLazyList;
}

int32_t BencEntity::as_int(int32_t def) const
{
    return (type == kInt || type == kInt64) ? static_cast<int32_t>(payload_.num) : def;
}

int64_t BencEntity::as_int64(int64_t def) const
{
    return (type == kInt || type == kInt64) ? payload_.num : def;
}

std::string BencEntity::get_std_string(size_t* out_len) const
{
    if (type != kString) {
        if (out_len)
            *out_len = 0;
        return std::string();
    }
    if (out_len)
        *out_len = payload_.bytes->size;
    return std::string(reinterpret_cast<const char*>(payload_.bytes->data()), payload_.bytes->size);
}

int32_t BencEntity::number_text_as_int(int32_t fallback)
{
    if (type != kNumberText)
        return fallback;
    const int64_t value = benc_read_int64(payload_.bytes->data(), payload_.bytes->size);
    // The cell is converted in place to kInt so later reads skip parsing; a value outside the
    // int32_t range is narrowed.
    set_int(static_cast<int32_t>(value));
    return static_cast<int32_t>(value);
}

int64_t BencEntity::number_text_as_int64(int64_t fallback)
{
    if (type != kNumberText)
        return fallback;
    const int64_t value = benc_read_int64(payload_.bytes->data(), payload_.bytes->size);
    // Kept as type 2: type 1 would drop the high bits the caller asked for.
    set_int64(value);
    return value;
}

void BencEntity::copy_from(const BencEntity& src)
{
    if (&src == this)
        return;
    // Build aside first: src may live inside our own value.
    BencEntity copy;
    switch (src.type) {
    case kInt:
    case kInt64:
    // kReserved254 is copied as a plain number; any other unlisted tag copies no payload.
    case kReserved254:
        copy.payload_.num = src.payload_.num;
        break;
    case kString:
    case kNumberText:
        copy.payload_.bytes = make_byte_string(src.payload_.bytes->data(), src.payload_.bytes->size);
        break;
    case kList: {
        auto list = std::make_unique<std::vector<BencEntity>>();
        list->resize(src.payload_.list->size());
        // Elements are copied one by one into default cells; if a copy throws, the unique_ptr
        // frees the partial list.
        for (size_t i = 0; i < list->size(); ++i)
            (*list)[i].copy_from((*src.payload_.list)[i]);
        copy.payload_.list = list.release();
        break;
    }
    case kDict: {
        auto dict = std::make_unique<BencDictMap>();
        for (const auto& [key, value] : *src.payload_.dict)
            dict->emplace_hint(dict->end(), key, BencEntity())->second.copy_from(value);
        copy.payload_.dict = dict.release();
        break;
    }
    case kLazyList: {
        // A copy does not share the callback's source: take its elements now.
        BencLazyList* lazy = src.payload_.lazy;
        auto list = std::make_unique<std::vector<BencEntity>>();
        list->reserve(lazy->count);
        for (size_t i = 0; i < lazy->count; ++i)
            list->emplace_back().copy_from(*src.lazy_element(i));
        copy.payload_.list = list.release();
        copy.type = kList;
        *this = copy;
        return;
    }
    default:
        break;
    }
    copy.type = src.type;
    *this = copy;
}

BencEntity* BencEntity::lazy_element(size_t index) const
{
    BencLazyList* lazy = payload_.lazy;
    // Only one element is kept. Asking for a different index frees the cached one, so a pointer
    // returned earlier then refers to the new element.
    if (lazy->cached_index != index) {
        lazy->cached.free_value();
        lazy->cached_index = index;
        lazy->callback(lazy->user_data, index, &lazy->cached);
    }
    return &lazy->cached;
}

// ---- byte string view ----

BencEntity& BencEntityMemOps::cell()
{
    return static_cast<BencEntity&>(*this);
}

const BencEntity& BencEntityMemOps::cell() const
{
    return static_cast<const BencEntity&>(*this);
}

void BencEntityMemOps::set(const char* data, size_t len)
{
    // A len above PTRDIFF_MAX means the text is zero-terminated and its length is taken with
    // strlen; the one-argument overload passes size_t(-1) for exactly this.
    if (!data)
        len = 0;
    else if (len > static_cast<size_t>(PTRDIFF_MAX))
        len = std::strlen(data);
    assign(data, len);
}

void BencEntityMemOps::set(const char* text)
{
    set(text, size_t(-1));
}

void BencEntityMemOps::set(const unsigned char* data, size_t len)
{
    // Unsigned data has no strlen fallback: len is used as given, or 0 for null.
    assign(data, data ? len : 0);
}

void BencEntityMemOps::assign(const void* data, size_t len)
{
    BencEntity& c = cell();
    // An existing string is replaced through assign_byte_string. Any other value is freed only
    // after the new bytes exist.
    if (c.type == BencEntity::kString) {
        assign_byte_string(c.payload_.bytes, data, len);
        return;
    }
    BencBytes* bytes = make_byte_string(data, len);
    c.free_value();
    c.payload_.bytes = bytes;
    c.type = BencEntity::kString;
}

const char* BencEntityMemOps::data() const
{
    const BencEntity& c = cell();
    // A non-string cell reads as an empty C string with size 0, never as null.
    return c.type == BencEntity::kString ? reinterpret_cast<const char*>(c.payload_.bytes->data()) : "";
}

size_t BencEntityMemOps::size() const
{
    const BencEntity& c = cell();
    return c.type == BencEntity::kString ? c.payload_.bytes->size : 0;
}

BencEntityMem::BencEntityMem()
{
    // A default mem cell already holds an empty string block, so data() points to a zero byte.
    payload_.bytes = make_byte_string(nullptr, 0);
    type = kString;
}

BencEntityMem::BencEntityMem(const char* text, size_t len)
{
    if (!text)
        len = 0;
    else if (len > static_cast<size_t>(PTRDIFF_MAX))
        len = std::strlen(text);
    payload_.bytes = make_byte_string(text, len);
    type = kString;
}

BencEntityMem::~BencEntityMem() = default;
