#pragma once

#include <optional>
#include <string>

#include "core/settings/settings_user.h"

// The process-wide copy of the user last looked up in a configuration directory, so that
// the frequent key lookups skip the file. Anything that changes a user's keys or
// identities forgets it.

void remember_current_user(const std::string& directory, const std::string& name, const settings_user& user);

// A copy of the remembered user when it is this name in this directory and has keys.
std::optional<settings_user> current_user_copy(const std::string& directory, const std::string& name);

void forget_current_user();
