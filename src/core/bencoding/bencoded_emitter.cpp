/*
 * Turns a BencEntity tree into bencoded bytes. BencodedEmitter::emit walks the tree recursively,
 * writing integers as i<n>e, strings and keys as <len>:<bytes>, and lists and dictionaries between
 * l or d and e. BencodedEmitterBase gathers the bytes in one growing vector until take_result
 * hands them out. Dictionary entries come out in the map's iteration order.
 */
#include "core/bencoding/bencoded_emitter.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/bencoding/benc_entity.h"
#include "core/bencoding/benc_parser.h"

namespace {

// Cells that write nothing; a dictionary leaves out their keys too, or the
// output would not parse.
bool writes_nothing(const BencEntity& e)
{
    switch (e.type) {
    case BencEntity::kInt:
    case BencEntity::kInt64:
    case BencEntity::kString:
    case BencEntity::kList:
    case BencEntity::kDict:
    case BencEntity::kLazyList:
    case BencEntity::kNumberText:
        return false;
    default:
        return true;
    }
}

}  // namespace

BencodedEmitterBase::BencodedEmitterBase()
{
    output_.reserve(4096);
}

void BencodedEmitterBase::append_byte(unsigned char byte)
{
    output_.push_back(byte);
}

void BencodedEmitterBase::append_bytes(const void* data, size_t n)
{
    if (n == 0)
        return;
    const auto* p = static_cast<const unsigned char*>(data);
    output_.insert(output_.end(), p, p + n);
}

unsigned char* BencodedEmitterBase::take_result(size_t* out_len)
{
    const size_t n = output_.size();
    // An empty output still gets a one-byte block, so a non-null pointer comes back with *out_len
    // 0.
    auto* result = static_cast<unsigned char*>(std::malloc(n ? n : 1));
    if (!result)
        throw std::bad_alloc();
    if (n)
        std::memcpy(result, output_.data(), n);
    output_.clear();
    if (out_len)
        *out_len = n;
    return result;
}

BencodedEmitter::~BencodedEmitter() = default;

void BencodedEmitter::emit_int(long long value)
{
    // 64 bytes hold any long long (at most 20 characters) plus the i and the e. The to_chars limit
    // leaves the last byte for the e; for example, -42 becomes i-42e.
    char buf[64];
    buf[0] = 'i';
    char* p = std::to_chars(buf + 1, buf + sizeof(buf) - 1, value).ptr;
    *p++ = 'e';
    append_bytes(buf, static_cast<size_t>(p - buf));
}

void BencodedEmitter::emit_bytes(const void* data, size_t n)
{
    // The 4 bytes spam are written as 4:spam; the to_chars limit keeps the last buffer byte for
    // the colon.
    char buf[64];
    char* p = std::to_chars(buf, buf + sizeof(buf) - 1, n).ptr;
    *p++ = ':';
    append_bytes(buf, static_cast<size_t>(p - buf));
    append_bytes(data, n);
}

void BencodedEmitter::emit(const BencEntity& entity)
{
    switch (entity.type) {
    case BencEntity::kInt:
    case BencEntity::kInt64:
        emit_int(entity.payload_.num);
        break;
    case BencEntity::kNumberText:
        // Nothing makes these today; write the number it stands for so the
        // output stays canonical.
        emit_int(benc_read_int64(entity.payload_.bytes->data(), entity.payload_.bytes->size));
        break;
    case BencEntity::kString:
        emit_bytes(entity.payload_.bytes->data(), entity.payload_.bytes->size);
        break;
    case BencEntity::kList:
        append_byte('l');
        for (const BencEntity& element : *entity.payload_.list)
            if (!writes_nothing(element))
                emit(element);
        append_byte('e');
        break;
    case BencEntity::kLazyList: {
        append_byte('l');
        const size_t count = entity.payload_.lazy->count;
        for (size_t i = 0; i < count; ++i) {
            // Elements come through lazy_element for each index below the stored count.
            const BencEntity* element = entity.lazy_element(i);
            if (!writes_nothing(*element))
                emit(*element);
        }
        append_byte('e');
        break;
    }
    case BencEntity::kDict:
        append_byte('d');
        for (const auto& [key, value] : *entity.payload_.dict) {
            if (writes_nothing(value))
                continue;
            // Each key is written as a bencoded string, directly before its value.
            emit_bytes(key.data(), key.size());
            emit(value);
        }
        append_byte('e');
        break;
    // Other types write nothing here, matching writes_nothing, which is why their containers skip
    // them.
    default:
        break;
    }
}
