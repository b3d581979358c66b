/*
 * List operations on a BencEntity cell. The constructor gives a cell a fresh vector and the kList
 * type. BencodedListOps reads through cell(); size and get serve both kList and kLazyList cells,
 * but only kList cells are changed. Typed getters check the element's type before reinterpreting
 * it, and the typed appenders build a temporary cell and pass it to append.
 */
#include <cstdint>
#include <cstring>

#include "core/bencoding/benc_entity.h"

BencodedList::BencodedList()
{
    payload_.list = new std::vector<BencEntity>();
    type = kList;
}

BencodedList::~BencodedList() = default;

BencEntity& BencodedListOps::cell()
{
    return static_cast<BencEntity&>(*this);
}

const BencEntity& BencodedListOps::cell() const
{
    return static_cast<const BencEntity&>(*this);
}

size_t BencodedListOps::size() const
{
    const BencEntity& c = cell();
    if (c.type == BencEntity::kList)
        return c.payload_.list->size();
    if (c.type == BencEntity::kLazyList)
        return c.payload_.lazy->count;
    return 0;
}

// A kList index past the end gives null, while a lazy cell leaves the index to lazy_element.
// Pointers into a kList stay valid only until the vector next reallocates, as with any
// std::vector.
BencEntity* BencodedListOps::get(size_t index) const
{
    const BencEntity& c = cell();
    if (c.type == BencEntity::kList) {
        std::vector<BencEntity>& list = *c.payload_.list;
        return index < list.size() ? &list[index] : nullptr;
    }
    if (c.type == BencEntity::kLazyList)
        return c.lazy_element(index);
    return nullptr;
}

BencodedDict* BencodedListOps::get_dict(size_t index) const
{
    BencEntity* e = get(index);
    return e && e->type == BencEntity::kDict ? reinterpret_cast<BencodedDict*>(e) : nullptr;
}

// Only kList matches; an element that is a lazy list gives null here.
BencodedList* BencodedListOps::get_list(size_t index) const
{
    BencEntity* e = get(index);
    return e && e->type == BencEntity::kList ? reinterpret_cast<BencodedList*>(e) : nullptr;
}

// A missing element, an index out of range or a non-string element gives null with *out_len 0.
const char* BencodedListOps::get_string(size_t index, size_t* out_len) const
{
    BencEntity* e = get(index);
    if (!e || e->type != BencEntity::kString) {
        if (out_len)
            *out_len = 0;
        return nullptr;
    }
    if (out_len)
        *out_len = e->payload_.bytes->size;
    return reinterpret_cast<const char*>(e->payload_.bytes->data());
}

std::string BencodedListOps::get_std_string(size_t index, size_t* out_len) const
{
    BencEntity* e = get(index);
    if (!e) {
        if (out_len)
            *out_len = 0;
        return std::string();
    }
    return e->get_std_string(out_len);
}

int32_t BencodedListOps::get_int(size_t index, int32_t def) const
{
    BencEntity* e = get(index);
    return e ? e->as_int(def) : def;
}

int64_t BencodedListOps::get_int64(size_t index, int64_t def) const
{
    BencEntity* e = get(index);
    return e ? e->as_int64(def) : def;
}

// Lazy and non-list cells take nothing and return null.
BencEntity* BencodedListOps::append(BencEntity& value)
{
    BencEntity& c = cell();
    if (c.type != BencEntity::kList)
        return nullptr;
    std::vector<BencEntity>& list = *c.payload_.list;
    list.emplace_back(value);
    return &list.back();
}

BencEntity* BencodedListOps::append(BencEntity&& value)
{
    return append(static_cast<BencEntity&>(value));
}

BencEntityMem* BencodedListOps::append_string(const char* data, size_t len)
{
    // Null data appends an empty string; a length above PTRDIFF_MAX, as the one-argument overload
    // passes, is measured with strlen.
    if (!data)
        len = 0;
    else if (len > static_cast<size_t>(PTRDIFF_MAX))
        len = std::strlen(data);
    BencEntityMem value(data, len);
    return reinterpret_cast<BencEntityMem*>(append(value));
}

BencEntityMem* BencodedListOps::append_string(const char* text)
{
    return append_string(text, size_t(-1));
}

BencEntity* BencodedListOps::append_int(int32_t value)
{
    BencEntity e;
    e.set_int(value);
    return append(e);
}

BencEntity* BencodedListOps::append_int64(int64_t value)
{
    BencEntity e;
    e.set_int64(value);
    return append(e);
}

BencodedDict* BencodedListOps::append_dict()
{
    BencodedDict value;
    return reinterpret_cast<BencodedDict*>(append(value));
}

BencodedList* BencodedListOps::append_list()
{
    BencodedList value;
    return reinterpret_cast<BencodedList*>(append(value));
}

void BencodedListOps::erase(size_t index)
{
    BencEntity& c = cell();
    if (c.type != BencEntity::kList)
        return;
    std::vector<BencEntity>& list = *c.payload_.list;
    // An index past the end does nothing; later elements shift down one place.
    if (index < list.size())
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));
}

void BencodedListOps::reserve_hint(size_t count)
{
    BencEntity& c = cell();
    // Only a hint below 16 reserves, and then to 16: reserve_hint(3) gives room for 16, while
    // reserve_hint(40) reserves nothing.
    if (c.type == BencEntity::kList && count < 16)
        c.payload_.list->reserve(16);
}
