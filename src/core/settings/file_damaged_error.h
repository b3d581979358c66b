#pragma once

#include <stdexcept>

// The file was read but its contents cannot be used: too short, not authentic, not
// bencoding, a wrong checksum or a wrong shape. Unlike a failure to reach the file or its
// key, this is reason to keep the file aside and fall back.
class file_damaged_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
