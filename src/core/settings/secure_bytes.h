/*
 * Wraps a byte vector that is zeroed over its whole capacity before each release: on destruction,
 * before a move assignment takes another buffer, and when it grows. Every growth path runs through
 * reserve, which copies into a larger vector and wipes the old one, so the vector never
 * reallocates on its own.
 */
#pragma once

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// An owned byte buffer for key material and decrypted file contents: wiped before its
// memory goes back, including on growth.
class secure_bytes {
public:
    secure_bytes() = default;
    explicit secure_bytes(std::size_t size) : bytes_(size) {}
    secure_bytes(const void* data, std::size_t size)
        : bytes_(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size)
    {
    }
    ~secure_bytes() { wipe(); }

    // The buffer moves over whole and the source is left empty, so the source's destructor wipes
    // nothing that now belongs here.
    secure_bytes(secure_bytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
    secure_bytes& operator=(secure_bytes&& other) noexcept
    {
        if (this != &other) {
            wipe();
            bytes_ = std::move(other.bytes_);
            other.bytes_.clear();
        }
        return *this;
    }
    secure_bytes(const secure_bytes&) = delete;
    secure_bytes& operator=(const secure_bytes&) = delete;

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
    std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }

    void append(const void* data, std::size_t size)
    {
        // Reserving first means insert never reallocates and frees an unwiped buffer by itself.
        reserve(bytes_.size() + size);
        const auto* p = static_cast<const std::uint8_t*>(data);
        bytes_.insert(bytes_.end(), p, p + size);
    }
    void push_back(std::uint8_t byte) { append(&byte, 1); }

    void resize(std::size_t size)
    {
        reserve(size);
        bytes_.resize(size);
    }

    // Grows by moving into a new buffer and wiping the old one.
    void reserve(std::size_t capacity)
    {
        if (capacity <= bytes_.capacity()) return;
        std::vector<std::uint8_t> bigger;
        // Grows at least twofold: capacity 100 asked for 150 gets 200; asked for 300 it gets 300.
        bigger.reserve(capacity < 2 * bytes_.capacity() ? 2 * bytes_.capacity() : capacity);
        bigger.assign(bytes_.begin(), bytes_.end());
        wipe();
        bytes_.swap(bigger);
    }

private:
    void wipe()
    {
        // Capacity, not size: bytes past the size may remain from before a shrink.
        if (bytes_.capacity() > 0) sodium_memzero(bytes_.data(), bytes_.capacity());
    }

    std::vector<std::uint8_t> bytes_;
};
