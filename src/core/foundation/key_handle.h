#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "core/foundation/key_pool.h"

// Constant-time comparison of key bytes.
bool key_handle_bytes_equal(const std::uint8_t* a, const std::uint8_t* b, std::size_t n);

// A key held in a slot of its type's pool. Handles copy by value (the copy gets its own
// slot with the same bytes) and move by handing the slot over; the slot is wiped when the
// handle lets it go. A moved-from handle is empty (data() is null) until assigned to.
template <typename Derived, std::size_t N>
class key_handle {
public:
    static constexpr std::size_t key_size = N;

    // A slot of N zero bytes.
    key_handle() : slot_(Derived::pool().allocate()) {}

    key_handle(const key_handle& other) : slot_(Derived::pool().allocate())
    {
        if (other.slot_) std::memcpy(slot_, other.slot_, N);
    }

    key_handle(key_handle&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}

    ~key_handle() { reset(); }

    // Copies the bytes into this handle's own slot; no allocation while it holds one.
    key_handle& operator=(const key_handle& other)
    {
        assign(other);
        return *this;
    }

    key_handle& operator=(key_handle&& other) noexcept
    {
        move_from(other);
        return *this;
    }

    // A new handle holding the N bytes at bytes.
    static Derived from_bytes(const void* bytes)
    {
        Derived key;
        std::memcpy(key.slot_, bytes, N);
        return key;
    }

    // The same for bytes of checked length: throws std::invalid_argument("wrong key length")
    // unless there are exactly N.
    static Derived from_bytes(std::string_view bytes)
    {
        if (bytes.size() != N) throw std::invalid_argument("wrong key length");
        return from_bytes(static_cast<const void*>(bytes.data()));
    }

    void assign(const key_handle& other)
    {
        if (this == &other) return;
        if (!slot_) slot_ = Derived::pool().allocate();
        if (other.slot_)
            std::memcpy(slot_, other.slot_, N);
        else
            std::memset(slot_, 0, N);
    }

    void move_from(key_handle& other) noexcept
    {
        if (this == &other) return;
        reset();
        slot_ = std::exchange(other.slot_, nullptr);
    }

    // Wipes and returns the slot; the handle becomes empty.
    void reset() noexcept
    {
        if (slot_) free_slot(std::exchange(slot_, nullptr));
    }

    static void free_slot(std::uint8_t* slot) noexcept { Derived::pool().release(slot); }

    std::uint8_t* data() { return slot_; }
    const std::uint8_t* data() const { return slot_; }
    static constexpr std::size_t size() { return N; }
    bool empty() const { return slot_ == nullptr; }

    // Compares the key bytes in constant time; an empty handle equals only another empty one.
    friend bool operator==(const key_handle& a, const key_handle& b)
    {
        if (!a.slot_ || !b.slot_) return a.slot_ == b.slot_;
        return key_handle_bytes_equal(a.slot_, b.slot_, N);
    }

    // Byte order, for ordered containers of keys; an empty handle sorts first.
    friend std::strong_ordering operator<=>(const key_handle& a, const key_handle& b)
    {
        if (!a.slot_ || !b.slot_) return (a.slot_ != nullptr) <=> (b.slot_ != nullptr);
        return std::memcmp(a.slot_, b.slot_, N) <=> 0;
    }

private:
    std::uint8_t* slot_;
};

// Curve25519 box public keys of the user, of contacts and of peer devices.
class public_key_t : public key_handle<public_key_t, 32> {
public:
    using key_handle::key_handle;
    static key_pool& pool();
    static void zero_pool();
};

// Curve25519 box secret keys and other 32-byte secrets.
class secret_key_t : public key_handle<secret_key_t, 32> {
public:
    using key_handle::key_handle;
    static key_pool& pool();
    static void zero_pool();
};

// Ed25519 signing keys: the secret key followed by its public half.
class sign_secret_key_t : public key_handle<sign_secret_key_t, 64> {
public:
    using key_handle::key_handle;
    static key_pool& pool();
    static void zero_pool();
};

// Ed25519 public keys.
class sign_public_key_t : public key_handle<sign_public_key_t, 32> {
public:
    using key_handle::key_handle;
    static key_pool& pool();
    static void zero_pool();
};
