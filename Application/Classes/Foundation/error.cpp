/*
 * Maps result codes to errors: zero gives none, any other value an Error with that code.
 */
#include "Foundation/error.h"

OptionalError errorWithResponseCode(const QString& domain, std::int64_t code)
{
    if (code == 0) return std::nullopt;
    return Error{domain, code, {}};
}
