/*
 * Remembers, from one poll to the next, the SHA-1 digests of the sealed invitations each poll met,
 * so the caller can skip ones already handled. Construction loads the previous poll's digests into
 * loaded, each was_seen call adds to current, and destruction replaces the file with current and
 * the time stamp. Load and save failures are logged and never thrown, so a poll always goes ahead.
 */
#include "core/server/invites_file.h"

#include "core/bencoding/benc_entity.h"
#include "core/foundation/configuration_directory.h"
#include "core/foundation/log.h"
#include "core/settings/hashed_file.h"
#include "core/settings/settings_directory.h"

#include <boost/system/system_error.hpp>

#include <cstring>
#include <exception>

invite_store::invite_store() : invite_store(get_configuration_directory() + "invites.dat") {}

invite_store::invite_store(std::string path) : path_(std::move(path))
{
    load();
}

invite_store::~invite_store()
{
    save();
}

bool invite_store::was_seen(std::string_view sealed)
{
    const sha1_hash digest = sha1_digest(sealed);
    // The insert runs before the loaded lookup, so an invitation the previous poll met is still
    // recorded for the next file, and one met in every poll stays skipped in each.
    const bool repeated = !current.insert(digest).second;
    return repeated || loaded.count(digest) != 0;
}

void invite_store::load()
{
    try {
        BencodedDict file;
        read_hashed_file(file, path_);
        if (file.type != BencEntity::kDict) return;
        const BencodedList* invites = file.get_list("invites");
        if (!invites) return;
        for (std::size_t i = 0; i < invites->size(); ++i) {
            std::size_t length = 0;
            const char* digest = invites->get_string(i, &length);
            // Entries that are not strings of exactly one digest's length are skipped, not treated
            // as a damaged file.
            if (!digest || length != sizeof(sha1_hash)) continue;
            sha1_hash h;
            std::memcpy(h.data(), digest, h.size());
            loaded.insert(h);
        }
        std::size_t length = 0;
        const char* stamp = file.get_string("time_stamp", &length);
        if (stamp) time_stamp.assign(stamp, length);
    } catch (const file_damaged_error& e) {
        log_info("failed to open invite file: %s\n", e.what());
        // Kept for whoever looks into it; the poll goes on with an empty store.
        keep_file_ = !set_aside_bad_file(path_);
    } catch (const boost::system::system_error& e) {
        log_info("failed to open invite file (%d) %s\n", e.code().value(), e.code().message().c_str());
    } catch (const std::exception& e) {
        log_info("failed to open invite file: %s\n", e.what());
    }
}

void invite_store::save() const
{
    // Only current is written, so digests in loaded that this poll did not meet again drop out of
    // the file.
    if (keep_file_) return;
    try {
        BencodedDict file;
        BencodedList* invites = file.insert_list("invites");
        for (const sha1_hash& digest : current)
            invites->append_string(reinterpret_cast<const char*>(digest.data()), digest.size());
        file.insert_string("time_stamp", time_stamp.data(), time_stamp.size());
        write_hashed_file(file, path_);
    } catch (...) {
        log_error("failed to updates invites.dat");
    }
}
