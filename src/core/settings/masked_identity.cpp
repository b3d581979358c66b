/*
 * Keeps an identity's kind ("phone:", "email:", else "id:") and its last two characters, showing
 * none when two or fewer remain.
 */
#include "core/settings/masked_identity.h"

std::string masked_identity(const std::string& id)
{
    std::string kind = "id:";
    std::string rest = id;
    for (const char* prefix : {"phone:", "email:"}) {
        if (id.rfind(prefix, 0) == 0) {
            kind = prefix;
            rest = id.substr(6);
        }
    }
    const std::string tail = rest.size() > 2 ? rest.substr(rest.size() - 2) : std::string();
    return kind + "..." + tail;
}
