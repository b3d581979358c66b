/*
 * Dictionary operations on a BencEntity cell. The constructor gives a cell a fresh map and the
 * kDict type. Each BencodedDictOps method reaches that map through cell() and map(), and map() is
 * null unless the cell is a dictionary, so on any other cell lookups return null, zero or the
 * caller's default. Typed getters check the stored cell's type before reinterpreting it, and const
 * overloads forward to the non-const ones. insert is where entries are added; the typed inserters
 * build a temporary cell and pass it there.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/bencoding/benc_entity.h"

namespace {

// A length above PTRDIFF_MAX, such as size_t(-1), means the key is zero-terminated:
// key_view("info", size_t(-1)) measures 4 with strlen. A null key gives an empty view.
std::string_view key_view(const char* key, size_t len)
{
    if (!key)
        return std::string_view();
    if (len > static_cast<size_t>(PTRDIFF_MAX))
        len = std::strlen(key);
    return std::string_view(key, len);
}

}  // namespace

BencodedDict::BencodedDict()
{
    payload_.dict = new BencDictMap();
    type = kDict;
}

BencodedDict::~BencodedDict() = default;

BencEntity& BencodedDictOps::cell()
{
    return static_cast<BencEntity&>(*this);
}

const BencEntity& BencodedDictOps::cell() const
{
    return static_cast<const BencEntity&>(*this);
}

// Null when the cell is not a dictionary, which makes every accessor below return its empty
// result.
BencDictMap* BencodedDictOps::map() const
{
    const BencEntity& c = cell();
    return c.type == BencEntity::kDict ? c.payload_.dict : nullptr;
}

BencEntity* BencodedDictOps::get(const char* key, size_t len)
{
    BencDictMap* m = map();
    // A null key returns here, before key_view, so it never matches an empty key.
    if (!m || !key)
        return nullptr;
    auto it = m->find(key_view(key, len));
    return it == m->end() ? nullptr : &it->second;
}

const BencEntity* BencodedDictOps::get(const char* key, size_t len) const
{
    return const_cast<BencodedDictOps*>(this)->get(key, len);
}

BencodedDict* BencodedDictOps::get_dict(const char* key, size_t len)
{
    BencEntity* e = get(key, len);
    return e && e->type == BencEntity::kDict ? reinterpret_cast<BencodedDict*>(e) : nullptr;
}

const BencodedDict* BencodedDictOps::get_dict(const char* key, size_t len) const
{
    return const_cast<BencodedDictOps*>(this)->get_dict(key, len);
}

BencodedList* BencodedDictOps::get_list(const char* key, size_t len)
{
    BencEntity* e = get(key, len);
    return e && e->type == BencEntity::kList ? reinterpret_cast<BencodedList*>(e) : nullptr;
}

const BencodedList* BencodedDictOps::get_list(const char* key, size_t len) const
{
    return const_cast<BencodedDictOps*>(this)->get_list(key, len);
}

BencodedList* BencodedDictOps::get_any_list(const char* key, size_t len)
{
    BencEntity* e = get(key, len);
    return e && (e->type == BencEntity::kList || e->type == BencEntity::kLazyList)
               ? reinterpret_cast<BencodedList*>(e)
               : nullptr;
}

const BencodedList* BencodedDictOps::get_any_list(const char* key, size_t len) const
{
    return const_cast<BencodedDictOps*>(this)->get_any_list(key, len);
}

// On a missing key or a non-string value, both the result and *out_len are cleared; otherwise the
// pointer points into the stored bytes.
const char* BencodedDictOps::get_string(const char* key, size_t* out_len) const
{
    const BencEntity* e = get(key);
    if (!e || e->type != BencEntity::kString) {
        if (out_len)
            *out_len = 0;
        return nullptr;
    }
    if (out_len)
        *out_len = e->payload_.bytes->size;
    return reinterpret_cast<const char*>(e->payload_.bytes->data());
}

// An n of 0 never matches; for a stored 20-byte value, n = 20 returns it and n = 32 returns null.
const char* BencodedDictOps::get_string_of_length(const char* key, size_t n) const
{
    size_t len = 0;
    const char* s = get_string(key, &len);
    return s && n > 0 && len == n ? s : nullptr;
}

// The copy comes from strdup, so the caller releases it with free; a failed allocation throws
// bad_alloc instead of returning null.
char* BencodedDictOps::get_string_dup(const char* key) const
{
    size_t len = 0;
    const char* s = get_string(key, &len);
    if (!s)
        return nullptr;
    // The stored bytes end with a 0, so the copy does too (cut at any inner 0).
    char* copy = strdup(s);
    if (!copy)
        throw std::bad_alloc();
    return copy;
}

std::string BencodedDictOps::get_std_string(const char* key, size_t* out_len) const
{
    const BencEntity* e = get(key);
    if (!e) {
        if (out_len)
            *out_len = 0;
        return std::string();
    }
    return e->get_std_string(out_len);
}

// A missing key gives def; otherwise the entity's own as_int conversion decides, with def passed
// along.
int32_t BencodedDictOps::get_int(const char* key, int32_t def) const
{
    const BencEntity* e = get(key);
    return e ? e->as_int(def) : def;
}

int64_t BencodedDictOps::get_int64(const char* key, int64_t def) const
{
    const BencEntity* e = get(key);
    return e ? e->as_int64(def) : def;
}

BencEntity* BencodedDictOps::insert(const char* key, size_t len, BencEntity& value)
{
    BencDictMap* m = map();
    // Not a dictionary: the offered value is freed and null returned.
    if (!m) {
        value.free_value();
        return nullptr;
    }
    const std::string_view k = key_view(key, len);
    // A single lower_bound serves as both the duplicate check and the hint for emplace_hint.
    auto it = m->lower_bound(k);
    if (it != m->end() && it->first == k) {
        // A duplicate key keeps the stored entry and returns it; the offered value is freed,
        // except when it is that stored entry itself.
        if (&value != &it->second)
            value.free_value();
        return &it->second;
    }
    it = m->emplace_hint(it, std::string(k), value);
    return &it->second;
}

BencEntity* BencodedDictOps::insert(const char* key, size_t len, BencEntity&& value)
{
    return insert(key, len, static_cast<BencEntity&>(value));
}

BencEntity* BencodedDictOps::insert_string(const char* key, const char* data, size_t len)
{
    // Null data stores an empty string, and a length above PTRDIFF_MAX is measured with strlen.
    // The key is always measured with strlen.
    if (!data)
        len = 0;
    else if (len > static_cast<size_t>(PTRDIFF_MAX))
        len = std::strlen(data);
    BencEntityMem value(data, len);
    return insert(key, size_t(-1), value);
}

BencEntity* BencodedDictOps::insert_string(const char* key, const char* text)
{
    return insert_string(key, text, size_t(-1));
}

BencEntity* BencodedDictOps::insert_string(const std::string& key, const std::string& value)
{
    return insert_string(key.c_str(), value.data(), value.size());
}

BencEntity* BencodedDictOps::insert_int(const char* key, int32_t value)
{
    BencEntity e;
    e.set_int(value);
    return insert(key, size_t(-1), e);
}

BencEntity* BencodedDictOps::insert_int64(const char* key, int64_t value)
{
    BencEntity e;
    e.set_int64(value);
    return insert(key, size_t(-1), e);
}

BencodedDict* BencodedDictOps::insert_dict(const char* key, size_t len)
{
    // On a duplicate key the existing cell is returned and this empty dictionary is freed by
    // insert.
    BencodedDict value;
    return reinterpret_cast<BencodedDict*>(insert(key, len, value));
}

BencodedList* BencodedDictOps::insert_list(const char* key, size_t len)
{
    BencodedList value;
    return reinterpret_cast<BencodedList*>(insert(key, len, value));
}

BencEntityMem* BencodedDictOps::add_string(const char* key, bool multiple)
{
    // With multiple set and the key present, a single stored value is first wrapped in a new list.
    // An empty string is then appended and returned for the caller to fill, so {"a": "x"} becomes
    // {"a": ["x", ""]}. Otherwise an empty string is inserted, or the existing cell is returned.
    if (multiple) {
        if (BencEntity* stored = get(key)) {
            if (stored->type != BencEntity::kList) {
                BencodedList list;
                list.append(*stored);
                *stored = list;
            }
            return reinterpret_cast<BencodedList*>(stored)->append_string(nullptr, 0);
        }
    }
    BencEntityMem value;
    return reinterpret_cast<BencEntityMem*>(insert(key, size_t(-1), value));
}

void BencodedDictOps::erase(const char* key)
{
    if (BencDictMap* m = map()) {
        // The key is measured with strlen; a missing key or a non-dictionary cell leaves
        // everything unchanged.
        auto it = m->find(key_view(key, size_t(-1)));
        if (it != m->end())
            m->erase(it);
    }
}

size_t BencodedDictOps::size() const
{
    BencDictMap* m = map();
    return m ? m->size() : 0;
}

BencDictMap::iterator BencodedDictOps::begin()
{
    BencDictMap* m = map();
    // Value-initialized iterators compare equal, so iterating a non-dictionary cell runs zero
    // times.
    return m ? m->begin() : BencDictMap::iterator();
}

BencDictMap::iterator BencodedDictOps::end()
{
    BencDictMap* m = map();
    return m ? m->end() : BencDictMap::iterator();
}

BencDictMap::const_iterator BencodedDictOps::begin() const
{
    const BencDictMap* m = map();
    return m ? m->cbegin() : BencDictMap::const_iterator();
}

BencDictMap::const_iterator BencodedDictOps::end() const
{
    const BencDictMap* m = map();
    return m ? m->cend() : BencDictMap::const_iterator();
}
