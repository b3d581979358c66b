#pragma once

#include <string>

// "Linux-" followed by the kernel release; "Linux-" alone when the kernel does not say.
std::string os_version_string();

// The user's data folder: $XDG_DATA_HOME when it is an absolute path, else
// ~/.local/share. Not created here.
std::string application_support_directory();
