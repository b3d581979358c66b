// The call without a handle that reads the user's contact file.
#include "core/api/libcommunicator.h"

#include "core/bencoding/benc_entity.h"
#include "core/communicator/contact_file.h"
#include "core/foundation/hex.h"
#include "core/foundation/log.h"
#include "core/settings/settings_file.h"

#include <boost/filesystem/operations.hpp>

#include <exception>

std::vector<std::string> communicator_user_contacts(const std::string& user)
{
    std::vector<std::string> keys;
    try {
        settings_file settings;
        std::string name = user;
        const auto user_keys = settings.keys_for_user(name, true);
        if (!user_keys) return keys;
        const std::string path = contact_file_path(user_keys->public_key);
        // A user who never had a contact has no file.
        if (!boost::filesystem::exists(path)) return keys;
        BencodedDict root;
        read_contact_file(path, root);
        const BencodedDict* contacts = root.get_dict("contacts");
        if (!contacts) return keys;
        for (const auto& [key, value] : *contacts) {
            if (key.size() != 32) continue;
            // Kept only for messages still waiting: the user left this contact.
            if (value.type == BencEntity::kDict && static_cast<const BencodedDict&>(value).get_int(contact_left_key, 0) != 0)
                continue;
            keys.push_back(hex_encode(key));
        }
    } catch (const std::exception& e) {
        log_error("the contact list cannot be read: %s", e.what());
        keys.clear();
    }
    return keys;
}
