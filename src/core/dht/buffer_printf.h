#pragma once

#include <cstddef>

// A fixed output area written left to right. The position may run past the end when a
// write did not fit; a writer checks overflowed() once after its last field.
struct OutputBuffer {
    OutputBuffer(char* start_, size_t capacity_) : start(start_), capacity(capacity_), position(0) {}

    bool overflowed() const { return position >= capacity; }
    size_t length() const { return position; }
    unsigned char* data() const { return reinterpret_cast<unsigned char*>(start); }

    char* start;
    size_t capacity;
    size_t position;
};

OutputBuffer& buffer_printf(OutputBuffer& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Copies the bytes only when they fit; otherwise marks the buffer as overflowed.
OutputBuffer& buffer_append(OutputBuffer& out, const void* bytes, size_t length);

// A fixed text without formatting, for the hot paths.
template <size_t N>
OutputBuffer& buffer_literal(OutputBuffer& out, const char (&text)[N])
{
    return buffer_append(out, text, N - 1);
}
