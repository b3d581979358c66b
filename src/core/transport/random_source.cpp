#include "core/transport/random_source.h"

#include <sodium.h>

#include <cstring>

namespace {

// Small requests (slot wipes, wire nonces) come from a per-thread stock refilled in one
// library call, so a packet does not cost a system call.
constexpr std::size_t stock_size = 4096;
constexpr std::size_t small_request = 64;

struct random_stock {
    unsigned char bytes[stock_size];
    std::size_t used = stock_size;

    ~random_stock() { sodium_memzero(bytes, sizeof(bytes)); }
};

}  // namespace

void sodium_random_source::fill(unsigned char* out, std::size_t length)
{
    if (length > small_request) {
        randombytes_buf(out, length);
        return;
    }
    thread_local random_stock stock;
    if (stock_size - stock.used < length) {
        randombytes_buf(stock.bytes, stock_size);
        stock.used = 0;
    }
    std::memcpy(out, stock.bytes + stock.used, length);
    // Bytes handed out are not kept.
    sodium_memzero(stock.bytes + stock.used, length);
    stock.used += length;
}

random_source& default_random_source()
{
    static sodium_random_source source;
    return source;
}

std::uint16_t draw_unprivileged_port(random_source& random)
{
    constexpr std::uint32_t lowest = 1024;
    std::uint32_t value = 0;
    random.fill(reinterpret_cast<unsigned char*>(&value), sizeof value);
    return static_cast<std::uint16_t>(lowest + value % (65536u - lowest));
}
