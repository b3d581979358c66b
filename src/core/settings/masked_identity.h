#pragma once

#include <string>

// An identity as log lines show it: its kind and its last two characters
// ("phone:...42", "email:...om"), never the whole number or address.
std::string masked_identity(const std::string& id);
