#include "core/transport/random_source.h"

#include <sodium.h>

void sodium_random_source::fill(unsigned char* out, std::size_t length)
{
    randombytes_buf(out, length);
}

random_source& default_random_source()
{
    static sodium_random_source source;
    return source;
}
