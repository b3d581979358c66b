/*
 * A bit array over 20-byte keys whose hashes are 2-byte big-endian slices of the key, taken modulo
 * the bit count. The constructors clamp the bit count to at least 1 and the hash count to 0 to 10.
 * estimate_count counts zero bits through a nibble table and inverts the expected fill to guess
 * how many keys were added.
 */
#include "core/dht/bloom_filter.h"

#include <cmath>
#include <cstring>

namespace {

// Zero bits in each 4-bit value; 0x5 (0101) has 2.
const unsigned char kZeroBitsInNibble[16] = {4, 3, 3, 2, 3, 2, 2, 1, 3, 2, 2, 1, 2, 1, 1, 0};

}  // namespace

BloomFilter::BloomFilter(int bit_count, int hash_count)
    : bit_count_(bit_count > 0 ? bit_count : 1),
      hash_count_(hash_count < 0 ? 0 : (hash_count > 10 ? 10 : hash_count)),
      bits_((size_t(bit_count_) + 7) / 8, 0)
{
}

BloomFilter::BloomFilter(int bit_count, const unsigned char* bytes, int hash_count) : BloomFilter(bit_count, hash_count)
{
    // bytes must hold at least byte_size() bytes.
    if (bytes != nullptr) std::memcpy(bits_.data(), bytes, bits_.size());
}

size_t BloomFilter::index(const unsigned char* key, int hash) const
{
    // Example: hash 1 reads key[2] = 0x12 and key[3] = 0x34, giving 4660; with 1000 bits that is
    // bit 660.
    const unsigned v = (unsigned(key[2 * hash]) << 8) | unsigned(key[2 * hash + 1]);
    return v % unsigned(bit_count_);
}

void BloomFilter::add(const unsigned char* key)
{
    for (int i = 0; i < hash_count_; ++i) {
        const size_t bit = index(key, i);
        // Bit 660 is bit 4 of byte 82.
        bits_[bit / 8] |= static_cast<unsigned char>(1u << (bit % 8));
    }
}

bool BloomFilter::test(const unsigned char* key) const
{
    for (int i = 0; i < hash_count_; ++i) {
        const size_t bit = index(key, i);
        if ((bits_[bit / 8] & (1u << (bit % 8))) == 0) return false;
    }
    return true;
}

void BloomFilter::merge(const unsigned char* bytes)
{
    for (size_t i = 0; i < bits_.size(); ++i) bits_[i] |= bytes[i];
}

void BloomFilter::clear()
{
    std::memset(bits_.data(), 0, bits_.size());
}

int BloomFilter::estimate_count() const
{
    const int m = bit_count_;
    // With fewer than 2 bits, 1 - 1/m would be 0 and its log undefined.
    if (m < 2) return 0;
    int zeros = 0;
    for (unsigned char byte : bits_) zeros += kZeroBitsInNibble[byte & 0xf] + kZeroBitsInNibble[byte >> 4];
    // Bits past m in the last byte are never set, so they only add zeros.
    zeros -= int(bits_.size() * 8) - m;
    // Capping at m - 1 keeps the fill under 1, so the numerator's log stays negative.
    if (zeros > m - 1) zeros = m - 1;
    // A saturated filter has no finite estimate; count it as having one zero bit.
    if (zeros < 1) zeros = 1;
    const float fill = float(zeros) / float(m);
    const float step = 1.0f - 1.0f / float(m);
    // Inverts zeros/m = (1 - 1/m)^(2n). Example: m = 256 and 128 zeros give ln 0.5 / (2
    // ln(255/256)), about 88.5, truncated to 88.
    return int(std::log(double(fill)) / (2.0 * std::log(double(step))));
}
