#pragma once

#include "core/foundation/sha1.h"

#include <set>
#include <string>
#include <string_view>

// How far the invitation polls have read, and which sealed invitations the last poll met,
// kept in "invites.dat" in the configuration directory: a hashed file holding
// {"invites": [20-byte SHA-1 of each invitation met, ascending], "time_stamp": text}.
//
// Made, it loads the file (a missing or damaged one gives an empty store, and a damaged one
// is moved aside first); let go, it writes what this poll met, so an invitation is skipped
// only in the poll right after the one that met it. A damaged file that cannot be moved
// aside is never written over.
class invite_store {
public:
    invite_store();
    explicit invite_store(std::string path);
    ~invite_store();
    invite_store(const invite_store&) = delete;
    invite_store& operator=(const invite_store&) = delete;

    // Records the invitation as met by this poll; true when the previous poll met it, or
    // this poll did already (so a repeated one is opened once).
    bool was_seen(std::string_view sealed);

    std::string time_stamp;       // the last "latest" the server sent; empty when none
    std::set<sha1_hash> loaded;   // met by the previous poll
    std::set<sha1_hash> current;  // met by this poll

private:
    void load();
    void save() const;

    std::string path_;
    bool keep_file_ = false;  // damaged, and could not be moved aside
};
