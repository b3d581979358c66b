#pragma once

#include <string>

#include "core/platform/key_store.h"

// The key as 64 lower-case hexadecimal digits in a file only its owner may read, for
// desktops without a Secret Service. The file is refused when it is a symbolic link, not
// a regular file, owned by another user or open to group or others.
class file_key_store : public key_store {
public:
    explicit file_key_store(std::string path);

    std::optional<secret_key_t> load() override;
    bool add(const secret_key_t& key) override;
    std::string describe() const override { return path_; }

    const std::string& path() const { return path_; }

private:
    std::string path_;
};
