#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/bencoding/benc_entity.h"
#include "core/foundation/configuration_directory.h"
#include "core/foundation/log.h"

namespace tavlo::fuzz {

// Seeds are made by the code's own writers: a target run with TAVLO_FUZZ_SEED_DIR set writes
// its seed files there from LLVMFuzzerInitialize and exits instead of fuzzing.
inline const char* seed_directory()
{
    return std::getenv("TAVLO_FUZZ_SEED_DIR");
}

// A seed run writes the seeds and ends the process; a fuzzing run goes on.
inline void write_seeds_if_asked(void (*write_seeds)())
{
    if (!seed_directory()) return;
    write_seeds();
    std::exit(0);
}

inline void write_seed(const std::string& name, std::string_view bytes)
{
    std::ofstream out(std::string(seed_directory()) + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) std::abort();
}

inline std::string bencode(const BencEntity& entity)
{
    std::size_t length = 0;
    unsigned char* bytes = BencEntity::serialize(entity, &length);
    std::string out(reinterpret_cast<const char*>(bytes), length);
    std::free(bytes);
    return out;
}

// One piece as FuzzedDataProvider::ConsumeRandomLengthString reads it back: backslashes
// doubled, ended by a backslash and one other byte.
inline std::string provider_piece(std::string_view bytes)
{
    std::string out;
    for (char c : bytes) {
        out += c;
        if (c == '\\') out += '\\';
    }
    return out + "\\ ";
}

inline void put_file(const std::string& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A configuration directory of the process's own, so that no target touches the user's
// files; the log is silenced.
inline const std::string& private_configuration_directory()
{
    static const std::string path = [] {
        set_log_hook([](log_level, std::string_view) {});
        // In memory where there is room: the stores flush every write to the disk.
        char name[] = "/dev/shm/tavlo-fuzz-XXXXXX";
        if (!::mkdtemp(name)) {
            std::strcpy(name, "/tmp/tavlo-fuzz-XXXXXX");
            if (!::mkdtemp(name)) std::abort();
        }
        static char made[sizeof name];
        std::memcpy(made, name, sizeof name);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(made, ignored);
        });
        std::string dir = std::string(name) + "/";
        set_configuration_directory(dir);
        return dir;
    }();
    return path;
}

}  // namespace tavlo::fuzz
