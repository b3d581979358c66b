#pragma once

// Writes `BencEntity` values as canonical bencoding: dictionary keys in byte
// order, strings and keys with their stored lengths, and empty cells (and the
// keys that hold them) left out, so that the parser reads back what we write.

#include <cstddef>
#include <vector>

class BencEntity;

class BencodedEmitterBase {
public:
    BencodedEmitterBase();

    void append_byte(unsigned char byte);
    void append_bytes(const void* data, size_t n);
    // A malloc copy of the output (the caller frees it); the output is emptied.
    unsigned char* take_result(size_t* out_len);

protected:
    std::vector<unsigned char> output_;
};

class BencodedEmitter : public BencodedEmitterBase {
public:
    virtual ~BencodedEmitter();
    // Appends the entity's encoding to the output.
    virtual void emit(const BencEntity& entity);

private:
    void emit_int(long long value);
    void emit_bytes(const void* data, size_t n);
};
