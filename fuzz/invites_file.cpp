// invites.dat as it may lie on disk: damaged, cut short, its checksum trailer wrong or left
// out, or holding entries of any shape. Loading must never fail, and what a store writes
// back must load again as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <set>
#include <string>

#include "core/bencoding/benc_entity.h"
#include "core/foundation/sha1.h"
#include "core/server/invites_file.h"
#include "core/settings/hashed_file.h"
#include "fuzz_support.h"

namespace {

void require(bool condition)
{
    if (!condition) std::abort();
}

const std::string& path()
{
    static const std::string p = tavlo::fuzz::private_configuration_directory() + "invites.dat";
    return p;
}

void write_seeds()
{
    // As a poll leaves the file: the store's own writer.
    tavlo::fuzz::put_file(path(), "");
    {
        invite_store store(path());
        store.time_stamp = "2026-12-01T10:00:00Z";
        store.was_seen("first sealed invitation");
        store.was_seen("second sealed invitation");
    }
    std::ifstream in(path(), std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    tavlo::fuzz::write_seed("two_invites", written);
    // The same value without its trailer, which a reader accepts unchecked.
    tavlo::fuzz::write_seed("no_trailer", written.substr(0, written.size() - hashed_trailer_size));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tavlo::fuzz::private_configuration_directory();
    tavlo::fuzz::write_seeds_if_asked(write_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 4096) return 0;
    tavlo::fuzz::put_file(path(), std::string_view(reinterpret_cast<const char*>(data), size));
    std::set<sha1_hash> met;
    std::string stamp;
    {
        invite_store store(path());
        store.was_seen("an invitation");
        // Writes back only what this poll met, with the stamp it read.
        met = store.current;
        stamp = store.time_stamp;
    }
    invite_store again(path());
    require(again.loaded == met);
    require(again.time_stamp == stamp);
    return 0;
}
