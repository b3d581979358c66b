/*
 * Reads and writes bencoded values followed by a SHA-1 trailer. Reading loads the whole file into
 * a buffer that is wiped afterwards, parses one value and compares the checksum only when at least
 * 24 bytes follow the value and end in the mark. Writing serialises the value, appends checksum
 * and mark, writes at the current position and truncates.
 */
#include "core/settings/hashed_file.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "core/bencoding/benc_entity.h"
#include "core/foundation/locked_file.h"
#include "core/foundation/sha1.h"
#include "core/settings/secure_bytes.h"

namespace {

constexpr char trailer_mark[4] = {'h', 'a', 's', 'h'};

}  // namespace

std::array<std::uint8_t, 20> hashed_file_checksum(const void* data, std::size_t size)
{
    const sha1_hash digest = sha1_digest(data, size);
    std::array<std::uint8_t, 20> words{};
    for (std::size_t word = 0; word < 5; ++word) {
        // Reverses the byte order inside each 4-byte word: digest bytes 01 02 03 04 become 04 03
        // 02 01.
        for (std::size_t i = 0; i < 4; ++i) words[word * 4 + i] = digest[word * 4 + 3 - i];
    }
    return words;
}

void parse_hashed_bencoding(BencEntity& entity, const std::uint8_t* bytes, std::size_t length)
{
    const unsigned char* end = BencEntity::parse(bytes, entity, bytes + length);
    if (!end) throw file_damaged_error("failed to parse bencoding");
    const std::size_t value_size = static_cast<std::size_t>(end - bytes);
    const std::size_t rest = length - value_size;
    // The length test runs before the mark is read, so end + 20 to end + 23 lie inside the buffer;
    // fewer than 24 trailing bytes, or no mark, leaves the value accepted unchecked.
    if (rest < hashed_trailer_size || std::memcmp(end + 20, trailer_mark, sizeof trailer_mark) != 0) return;
    const auto checksum = hashed_file_checksum(bytes, value_size);
    if (std::memcmp(checksum.data(), end, checksum.size()) != 0) {
        // The parsed value is dropped so that the caller is not left holding data whose checksum
        // failed.
        entity.free_value();
        throw file_damaged_error("invalid check-sum");
    }
}

void read_hashed_file(BencEntity& entity, locked_file& file)
{
    const std::uint64_t size = file.size();
    if (size == 0) throw file_damaged_error("empty file");
    // Bounding the size to 32 bits keeps the cast to size_t below from truncating where size_t is
    // 32 bits.
    if (size > std::numeric_limits<std::uint32_t>::max()) throw file_damaged_error("file too large");
    secure_bytes bytes(static_cast<std::size_t>(size));
    if (file.read(bytes.data(), bytes.size()) != bytes.size()) throw file_damaged_error("failed to read entire file");
    parse_hashed_bencoding(entity, bytes.data(), bytes.size());
}

void read_hashed_file(BencEntity& entity, const std::string& path)
{
    locked_file file(path, 0);
    read_hashed_file(entity, file);
}

void write_hashed_file(const BencEntity& entity, locked_file& file)
{
    std::size_t length = 0;
    std::unique_ptr<unsigned char, decltype(&std::free)> bytes(BencEntity::serialize(entity, &length), &std::free);
    const auto checksum = hashed_file_checksum(bytes.get(), length);
    secure_bytes out(length + hashed_trailer_size);
    std::memcpy(out.data(), bytes.get(), length);
    std::memcpy(out.data() + length, checksum.data(), checksum.size());
    std::memcpy(out.data() + length + checksum.size(), trailer_mark, sizeof trailer_mark);
    file.write(out.data(), out.size());
    // Cuts off whatever a longer earlier file left after the new trailer.
    file.truncate(static_cast<std::int64_t>(out.size()));
}

void write_hashed_file(const BencEntity& entity, const std::string& path)
{
    locked_file file(path, locked_file::write_bit | locked_file::create_bit | locked_file::lock_bit);
    write_hashed_file(entity, file);
}
