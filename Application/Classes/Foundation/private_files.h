#pragma once

// Keeps what the program writes to its user alone, whatever umask it was started with:
// every file and folder made from now on is private to the user (the process umask becomes
// 077), and the application folder and the user defaults' folder, with everything in them
// that an earlier run left open to others, become 0700 (folders) and 0600 (files). Links
// are not followed. Call first thing, before any thread starts.
void keepApplicationFilesPrivate();
