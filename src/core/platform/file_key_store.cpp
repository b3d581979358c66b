/*
 * Keeps the settings key as hexadecimal text in a file that only its owner may read. load() opens
 * the file without following links, checks its type, owner and mode, reads at most 66 bytes and
 * decodes 64 digits into a key, wiping every buffer that held digits or bytes. add() writes a new
 * file under a temporary name and hard-links it into place, so a key that is already there is
 * never replaced. Every problem is thrown as key_store_error naming the path.
 */
#include "core/platform/file_key_store.h"
#include "core/foundation/fd_guard.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "core/foundation/hex.h"

namespace {

constexpr std::size_t hex_key_length = 64;

[[noreturn]] void fail(const std::string& path, const std::string& what)
{
    throw key_store_error("settings key file \"" + path + "\": " + what);
}

[[noreturn]] void fail_errno(const std::string& path, const char* action, int error)
{
    fail(path, std::string(action) + ": " + std::strerror(error));
}

// Wipes a text that held key digits or bytes before it goes.
struct wiped_string {
    std::string text;
    ~wiped_string() { sodium_memzero(text.data(), text.size()); }
};

// Gives the directory whose entry add() flushes: "settings.key" gives ".", "/k" gives "/" and
// "/a/b/k" gives "/a/b".
std::string directory_of(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Loops over partial writes and retries on EINTR; any other error is thrown as a bare errno int,
// which add() catches.
void write_all(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw errno;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace

file_key_store::file_key_store(std::string path) : path_(std::move(path)) {}

std::optional<secret_key_t> file_key_store::load()
{
    // O_NONBLOCK so that a FIFO planted under the name cannot hang the open.
    fd_guard fd(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) {
        const int error = errno;
        if (error == ENOENT) return std::nullopt;
        // O_NOFOLLOW makes the open fail with ELOOP when the last component of the name is a
        // symbolic link.
        if (error == ELOOP) fail(path_, "is a symbolic link");
        fail_errno(path_, "cannot open", error);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) fail_errno(path_, "cannot stat", errno);
    if (!S_ISREG(st.st_mode)) fail(path_, "is not a regular file");
    if (st.st_uid != ::geteuid()) fail(path_, "belongs to another user");
    if ((st.st_mode & 077) != 0) fail(path_, "is open to group or others (it must be mode 0600)");

    // One byte more than a key with its line end, to tell an over-long file apart.
    std::array<char, hex_key_length + 2> buffer{};
    std::size_t got = 0;
    while (got < buffer.size()) {
        const ssize_t n = ::read(fd.get(), buffer.data() + got, buffer.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            sodium_memzero(buffer.data(), buffer.size());
            fail_errno(path_, "cannot read", error);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    std::size_t length = got;
    // Two lengths are accepted: 64 bytes, or 65 when the last byte is a newline. 66 bytes, such as
    // a CRLF ending or extra text, fill the buffer and are refused.
    if (length == hex_key_length + 1 && buffer[hex_key_length] == '\n') length = hex_key_length;
    std::optional<std::string> decoded;
    if (length == hex_key_length) decoded = hex_decode(std::string_view(buffer.data(), length));
    sodium_memzero(buffer.data(), buffer.size());
    // Anything other than exactly 64 digits that decode to the key's size ends here, after the
    // decoded bytes are wiped.
    if (!decoded || decoded->size() != secret_key_t::size()) {
        if (decoded) sodium_memzero(decoded->data(), decoded->size());
        fail(path_, "does not hold a key of 64 lower-case hexadecimal digits");
    }
    wiped_string bytes{std::move(*decoded)};
    return secret_key_t::from_bytes(bytes.text.data());
}

bool file_key_store::add(const secret_key_t& key)
{
    // The key is written under a temporary name and linked into place, so that a reader
    // never sees half a key and a key that another process put there first stays.
    std::string temporary = path_ + ".XXXXXX";
    // mkostemp replaces the six X characters in place, so temporary holds the real name
    // afterwards.
    fd_guard fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0) fail_errno(path_, "cannot create a temporary file", errno);
    bool linked = false;
    try {
        if (::fchmod(fd.get(), 0600) != 0) throw errno;
        wiped_string text{hex_encode(key.data(), key.size())};
        write_all(fd.get(), text.text.data(), text.text.size());
        if (::fsync(fd.get()) != 0) throw errno;
        if (::close(fd.release()) != 0) throw errno;
        // link() fails with EEXIST when a key file already exists, which leaves that file
        // untouched; this case is not an error, and add() returns false.
        if (::link(temporary.c_str(), path_.c_str()) != 0) {
            if (errno != EEXIST) throw errno;
        } else {
            linked = true;
        }
    } catch (int error) {
        ::unlink(temporary.c_str());
        fail_errno(path_, "cannot write", error);
    }
    ::unlink(temporary.c_str());
    // The temporary name has been removed whatever happened above. After a successful link the key
    // stays reachable through path_.
    if (!linked) return false;

    // Flushing the directory makes the new name itself durable, and not just the file contents
    // written above.
    fd_guard directory(::open(directory_of(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0 || ::fsync(directory.get()) != 0) {
        fail_errno(path_, "cannot flush its directory", errno);
    }
    return true;
}
