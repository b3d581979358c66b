#pragma once

#include <atomic>
#include <cstdint>

// Root of the core's reference-counted objects. The count starts at 0; the
// release that brings it back to 0 deletes the object, so only objects made
// with new may be shared this way.
class RefBase {
public:
    RefBase() noexcept = default;
    // A copy is a different object: it starts with its own count.
    RefBase(const RefBase&) noexcept {}
    RefBase& operator=(const RefBase&) noexcept { return *this; }
    virtual ~RefBase();

    // Both are atomic with full barriers and return the new count.
    virtual int32_t add_ref();
    virtual int32_t release();

private:
    std::atomic<int32_t> ref_count_{0};
};
