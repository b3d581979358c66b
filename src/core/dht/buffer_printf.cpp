/*
 * Appends text or bytes at position. When a write does not fit, position ends at or past capacity,
 * so one overflowed() check after the last field catches any failure.
 */
#include "core/dht/buffer_printf.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

OutputBuffer& buffer_printf(OutputBuffer& out, const char* format, ...)
{
    // Stops once full, so capacity - position cannot wrap below zero.
    if (out.position >= out.capacity) return out;
    va_list args;
    va_start(args, format);
    // vsnprintf returns the length it wanted; capacity 10, position 6 and "hello" give 5, moving
    // position to 11, which marks overflow.
    const int n = std::vsnprintf(out.start + out.position, out.capacity - out.position, format, args);
    va_end(args);
    if (n < 0) {
        // An encoding error is counted as overflow.
        out.position = out.capacity;
    } else {
        out.position += size_t(n);
    }
    return out;
}

OutputBuffer& buffer_append(OutputBuffer& out, const void* bytes, size_t length)
{
    if (out.position >= out.capacity) return out;
    if (length > out.capacity - out.position) {
        out.position = out.capacity;
        return out;
    }
    if (length) std::memcpy(out.start + out.position, bytes, length);
    out.position += length;
    return out;
}
