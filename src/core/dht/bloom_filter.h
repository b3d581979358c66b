#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// A bit array over SHA-1 keys: each hash is a 16-bit big-endian slice of the key.
class BloomFilter {
public:
    BloomFilter(int bit_count, int hash_count);
    BloomFilter(int bit_count, const unsigned char* bytes, int hash_count);

    void add(const unsigned char* key);
    bool test(const unsigned char* key) const;
    // ORs in a raw array of byte_size() bytes.
    void merge(const unsigned char* bytes);
    void clear();
    int estimate_count() const;

    int bit_count() const { return bit_count_; }
    int hash_count() const { return hash_count_; }
    size_t byte_size() const { return bits_.size(); }
    const unsigned char* bytes() const { return bits_.data(); }

private:
    size_t index(const unsigned char* key, int hash) const;

    int bit_count_;
    int hash_count_;
    std::vector<unsigned char> bits_;
};
