/*
 * Encrypts bencoded values with libsodium secretbox under the settings key and reads them back.
 * Sealing serialises into a wiping emitter, draws a random nonce and stores nonce, tag and
 * ciphertext. Opening authenticates, decrypts into a wiped buffer and hands the plaintext to the
 * hashed-file parser, so a checksum trailer inside is checked as well. Whole-file replacement goes
 * through a temporary file, a file sync, a rename and a directory sync.
 */
#include "core/settings/sealed_file.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <boost/filesystem/path.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>
#include <algorithm>
#include <cerrno>
#include <limits>
#include <stdexcept>

#include "core/bencoding/benc_entity.h"
#include "core/bencoding/bencoded_emitter.h"
#include "core/foundation/locked_file.h"
#include "core/settings/hashed_file.h"
#include "core/settings/settings_key.h"

namespace {

// Keeps the serialised plaintext in our hands so that it can be wiped. Room for the
// usual file is reserved first, so that growing leaves no unwiped copies behind.
class wiping_emitter : public BencodedEmitter {
public:
    wiping_emitter() { output_.reserve(64 * 1024); }
    ~wiping_emitter() override
    {
        // Wipes the full capacity, which covers every byte the emitter wrote into the buffer.
        if (output_.capacity() > 0) sodium_memzero(output_.data(), output_.capacity());
    }
    const std::vector<unsigned char>& output() const { return output_; }
};

[[noreturn]] void throw_errno(int error)
{
    throw boost::system::system_error(error, boost::system::system_category());
}

void sync_directory(const std::string& directory)
{
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw_errno(errno);
    const int result = ::fsync(fd);
    // errno is saved before close, which could overwrite it.
    const int error = errno;
    ::close(fd);
    if (result != 0) throw_errno(error);
}

}  // namespace

secure_bytes seal_bencoding(const BencEntity& entity, const secret_key_t& key)
{
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to start");
    wiping_emitter emitter;
    emitter.emit(entity);
    const auto& plain = emitter.output();

    // Layout: the 24-byte nonce, then what crypto_secretbox_easy writes, the 16-byte tag followed
    // by the ciphertext; 100 plaintext bytes give 140.
    secure_bytes sealed(sealed_overhead + plain.size());
    randombytes_buf(sealed.data(), sealed_nonce_size);
    if (crypto_secretbox_easy(sealed.data() + sealed_nonce_size, plain.data(), plain.size(), sealed.data(),
                              key.data()) != 0) {
        throw std::runtime_error("failed to seal the data to be written to file");
    }
    return sealed;
}

void open_sealed_bencoding(BencEntity& entity, const std::uint8_t* sealed, std::size_t size, const secret_key_t& key)
{
    if (size < sealed_overhead) throw file_damaged_error("sealed file too short");
    secure_bytes plain(size - sealed_overhead);
    // The length passed covers the tag and the ciphertext, everything after the nonce.
    if (crypto_secretbox_open_easy(plain.data(), sealed + sealed_nonce_size, size - sealed_nonce_size, sealed,
                                   key.data()) != 0) {
        throw file_damaged_error("sealed file does not authenticate");
    }
    // The plaintext may itself end in a hashed-file trailer, which is then checked; plain is wiped
    // on return or throw.
    parse_hashed_bencoding(entity, plain.data(), plain.size());
}

void read_sealed_file(BencEntity& entity, locked_file& file)
{
    const std::uint64_t size = file.size();
    if (size < sealed_overhead) throw file_damaged_error("sealed file too short");
    if (size > std::numeric_limits<std::uint32_t>::max()) throw file_damaged_error("sealed file too large");
    // The key is fetched before the file is read, so a key store failure throws before any
    // reading.
    const secret_key_t key = settings_encryption_key();
    secure_bytes sealed(static_cast<std::size_t>(size));
    if (file.read(sealed.data(), sealed.size()) != sealed.size()) throw file_damaged_error("failed to read entire file");
    open_sealed_bencoding(entity, sealed.data(), sealed.size(), key);
}

namespace {

std::array<std::uint8_t, sealed_nonce_size> write_sealed(const BencEntity& entity, locked_file& file)
{
    const secure_bytes sealed = seal_bencoding(entity, settings_encryption_key());
    file.write(sealed.data(), sealed.size());
    file.truncate(static_cast<std::int64_t>(sealed.size()));
    std::array<std::uint8_t, sealed_nonce_size> nonce{};
    std::copy(sealed.data(), sealed.data() + sealed_nonce_size, nonce.begin());
    return nonce;
}

}  // namespace

void write_sealed_file(const BencEntity& entity, locked_file& file)
{
    write_sealed(entity, file);
}

std::array<std::uint8_t, sealed_nonce_size> replace_sealed_file(const std::string& path, const BencEntity& entity)
{
    std::string directory = boost::filesystem::path(path).parent_path().string();
    if (directory.empty()) directory = ".";
    // The temporary file sits in the target's folder so the rename stays within one file system;
    // its name matches the pattern remove_stale_temporary_files looks for.
    const std::string temporary = directory + "/" + boost::filesystem::unique_path("%%%%-%%%%-%%%%-%%%%").string();
    std::array<std::uint8_t, sealed_nonce_size> nonce{};
    try {
        locked_file file(temporary, locked_file::write_bit | locked_file::create_bit);
        nonce = write_sealed(entity, file);
        // The data reaches the disk before the rename makes it visible under path.
        file.sync();
        file.close();
        if (::rename(temporary.c_str(), path.c_str()) != 0) throw_errno(errno);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    // Outside the try: after a successful rename the new file is in place, so a failing directory
    // sync throws without undoing it.
    sync_directory(directory);
    return nonce;
}
