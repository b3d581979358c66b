#pragma once

#include <string>

// The folder holding every file of the core, as a path ending in "/": the override when
// one is set, else "Tavlo" in the user's data folder (application_support_directory).
// It is created with its missing parents, mode 0700; a failure to create is logged and
// shows up later when a file in it is opened.
std::string get_configuration_directory();

// Replaces the folder for the rest of the process (tests, several users); an empty path
// removes the override.
void set_configuration_directory(const std::string& path);
