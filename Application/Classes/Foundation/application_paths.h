#pragma once

#include <QString>

// Where the application keeps its files. The application folder is the chat core's
// configuration directory, worked out the same way, so the store, the picture cache and the
// core's settings sit side by side; the user defaults live outside it because a reset wipes
// the folder.

// The user's data folder: $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
QString applicationSupportDirectory();

// "Tavlo" in the data folder. Asking does not create it: its absence tells a first run.
QString applicationDirectory();

// True when a directory stands at applicationDirectory() (a plain file there is not one).
bool doesApplicationDirectoryExists();

// Creates the application folder with its missing parents (mode 0700). False, with the
// reason in *error when given, when it cannot be made.
bool createApplicationDirectory(QString* error = nullptr);

// The user's configuration folder: $XDG_CONFIG_HOME when it is an absolute path, else
// ~/.config.
QString userConfigurationDirectory();

// The user defaults file: "Tavlo/defaults.ini" in the configuration folder.
QString userDefaultsPath();
