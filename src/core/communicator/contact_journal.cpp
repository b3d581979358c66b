/*
 * Keeps an append-only journal beside a contact file so newly stored offline messages reach the
 * disk without rewriting the whole file. The journal starts with contact_journal_tag and the
 * 24-byte stamp of the contact file it extends, then records, each a 4-byte big-endian length and
 * a sealed bencoded dictionary of messages. replay_contact_journal merges the records into a
 * dictionary read from the contact file, stopping at the first cut or unreadable record and
 * reporting where the good bytes end. contact_journal takes that length, trims what follows before
 * its first append, flushes each record with fdatasync, and save_whole rewrites the contact file
 * and restarts the journal under the new stamp.
 */
#include "core/communicator/contact_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/path.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/bencoding/benc_entity.h"
#include "core/communicator/contact_file.h"
#include "core/settings/file_damaged_error.h"
#include "core/settings/sealed_file.h"
#include "core/settings/secure_bytes.h"
#include "core/settings/settings_key.h"

namespace {

[[noreturn]] void throw_errno(int error)
{
    throw boost::system::system_error(error, boost::system::system_category());
}

void sync_directory_of(const std::string& path)
{
    // A bare file name has an empty parent, so the current directory is synced instead.
    std::string directory = boost::filesystem::path(path).parent_path().string();
    if (directory.empty()) directory = ".";
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw_errno(errno);
    const int result = ::fsync(fd);
    // errno is saved before close can overwrite it.
    const int error = errno;
    ::close(fd);
    if (result != 0) throw_errno(error);
}

void write_all(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset)
{
    while (size > 0) {
        // pwrite may write fewer bytes than asked; the loop advances data, size and offset and
        // goes on, and EINTR retries the same chunk.
        const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(errno);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
}

std::vector<std::uint8_t> read_whole(const std::string& path)
{
    std::vector<std::uint8_t> bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing journal reads as empty, which the replay treats like any journal too short for
        // its header.
        if (errno == ENOENT) return bytes;
        throw_errno(errno);
    }
    std::uint8_t buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            throw_errno(error);
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    ::close(fd);
    return bytes;
}

std::vector<std::uint8_t> header_for(const contact_file_stamp& stamp)
{
    // Tag then stamp, so a journal only matches the file whose stamp it carries.
    std::vector<std::uint8_t> header(contact_journal_tag, contact_journal_tag + contact_journal_tag_size);
    header.insert(header.end(), stamp.begin(), stamp.end());
    return header;
}

// The contact's entry of root's "contacts", made with an empty list when missing.
BencodedList* messages_of(BencodedDict& root, const char* key)
{
    BencodedDict* contacts = root.get_dict("contacts");
    if (!contacts) contacts = root.insert_dict("contacts");
    BencodedDict* contact = contacts->get_dict(key, 32);
    if (!contact) {
        // Something other than a contact under the key: the load would skip it anyway.
        if (contacts->get(key, 32)) return nullptr;
        contact = contacts->insert_dict(key, 32);
    }
    BencodedList* messages = contact->get_list("messages");
    if (!messages) {
        // Likewise a messages value that is not a list makes the item be skipped.
        if (contact->get("messages")) return nullptr;
        messages = contact->insert_list("messages");
    }
    return messages;
}

void copy_string(const BencodedDict& from, BencodedDict& to, const char* key)
{
    std::size_t length = 0;
    if (const char* bytes = from.get_string(key, &length)) to.insert_string(key, bytes, length);
}

std::size_t take_in(const BencodedDict& record, BencodedDict& root)
{
    const BencodedList* messages = record.get_any_list("messages");
    if (!messages) return 0;
    std::size_t taken = 0;
    for (std::size_t i = 0; i < messages->size(); ++i) {
        const BencodedDict* item = messages->get_dict(i);
        if (!item) continue;
        // Items without a 32-byte contact key cannot be placed and are skipped.
        const char* contact = item->get_string_of_length("c", 32);
        if (!contact) continue;
        BencodedList* list = messages_of(root, contact);
        if (!list) continue;
        // Appended after the messages the file already has, so journal messages follow them in the
        // order they were written.
        BencodedDict* message = list->append_dict();
        copy_string(*item, *message, "m");
        copy_string(*item, *message, "n");
        copy_string(*item, *message, "no");
        if (item->get("t")) message->insert_int64("t", item->get_int64("t", 0));
        ++taken;
    }
    return taken;
}

}  // namespace

std::string contact_journal_path(const std::string& contact_path)
{
    const std::string suffix = ".dat";
    // Example: keys.dat becomes keys.journal; a path not ending in .dat, or .dat itself, gets
    // .journal appended.
    if (contact_path.size() > suffix.size() &&
        contact_path.compare(contact_path.size() - suffix.size(), suffix.size(), suffix) == 0)
        return contact_path.substr(0, contact_path.size() - suffix.size()) + ".journal";
    return contact_path + ".journal";
}

contact_file_stamp contact_file_stamp_of(const std::string& path)
{
    contact_file_stamp stamp{};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Zeros mean no usable stamp: the file is missing or shorter than the stamp.
    if (fd < 0) return stamp;
    std::size_t got = 0;
    while (got < stamp.size()) {
        const ssize_t n = ::read(fd, stamp.data() + got, stamp.size() - got);
        // EINTR retries; end of file or another error stops with what was read so far.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got < stamp.size()) stamp.fill(0);
    return stamp;
}

contact_journal_replay replay_contact_journal(const std::string& path, const contact_file_stamp& stamp,
                                              BencodedDict& root)
{
    contact_journal_replay replay;
    const std::vector<std::uint8_t> bytes = read_whole(path);
    const std::vector<std::uint8_t> header = header_for(stamp);
    if (bytes.size() < header.size() || !std::equal(header.begin(), header.end(), bytes.begin())) {
        // Missing, cut before its header was whole, or left over from before the last full save.
        return replay;
    }
    const secret_key_t key = settings_encryption_key();
    std::size_t offset = header.size();
    // Each round needs four length bytes; fewer left means a cut prefix and ends the replay.
    while (bytes.size() - offset >= 4) {
        const std::uint32_t size = (std::uint32_t{bytes[offset]} << 24) | (std::uint32_t{bytes[offset + 1]} << 16) |
                                   (std::uint32_t{bytes[offset + 2]} << 8) | std::uint32_t{bytes[offset + 3]};
        // A size over the limit or longer than the bytes left counts as a cut append, not damage:
        // the loop stops without setting unreadable.
        if (size > contact_journal_record_limit || bytes.size() - offset - 4 < size) break;
        BencodedDict record;
        try {
            open_sealed_bencoding(record, bytes.data() + offset + 4, size, key);
        } catch (const file_damaged_error&) {
            // A record that fails to open or is not a dictionary stops the replay; records after
            // it are not read.
            replay.unreadable = true;
            break;
        }
        if (record.type != BencEntity::kDict) {
            replay.unreadable = true;
            break;
        }
        replay.messages += take_in(record, root);
        ++replay.records;
        offset += 4 + size;
    }
    // Example: after the header, one whole record of 100 bytes plus 3 stray bytes gives
    // good_length of header size + 104 and bad_length 3.
    replay.good_length = offset;
    replay.bad_length = bytes.size() - offset;
    return replay;
}

contact_journal::contact_journal(std::string path, const contact_file_stamp& stamp, std::uint64_t good_length,
                                 bool broken)
    : path_(std::move(path)), stamp_(stamp), length_(good_length), broken_(broken)
{
}

contact_journal::~contact_journal()
{
    close_file();
}

void contact_journal::open_file()
{
    // The descriptor stays open between appends; -1 means closed.
    if (fd_ >= 0) return;
    // Created with read and write permission for the owner only.
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) throw_errno(errno);
    fd_ = fd;
    // A journal made just now must also be found after a crash.
    try {
        sync_directory_of(path_);
    } catch (...) {
        close_file();
        throw;
    }
}

void contact_journal::close_file()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void contact_journal::append(const BencEntity& record)
{
    if (broken_) throw std::runtime_error("the contact journal waits for a full save");
    open_file();
    if (!checked_) {
        // Whatever follows the good bytes (a cut append, a journal of another file) goes.
        struct stat info {};
        if (::fstat(fd_, &info) != 0) throw_errno(errno);
        // Trimming to length_ makes the next record start right after the last good one.
        if (static_cast<std::uint64_t>(info.st_size) != length_ && ::ftruncate(fd_, static_cast<off_t>(length_)) != 0)
            throw_errno(errno);
        checked_ = true;
    }
    const secure_bytes sealed = seal_bencoding(record, settings_encryption_key());
    // The same limit bounds what the replay accepts, so a larger record could never be read back.
    if (sealed.size() > contact_journal_record_limit) throw std::runtime_error("contact journal record too large");
    std::vector<std::uint8_t> bytes;
    if (length_ == 0) bytes = header_for(stamp_);
    const auto size = static_cast<std::uint32_t>(sealed.size());
    // Big-endian length, as the replay decodes it.
    const std::uint8_t prefix[4] = {static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                                    static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
    bytes.insert(bytes.end(), prefix, prefix + 4);
    bytes.insert(bytes.end(), sealed.data(), sealed.data() + sealed.size());
    try {
        // Written at offset length_, not at the file's end, so nothing beyond the good bytes is
        // relied on.
        write_all(fd_, bytes.data(), bytes.size(), length_);
        if (::fdatasync(fd_) != 0) throw_errno(errno);
    } catch (...) {
        // A record that may be half on the disk must not stay in front of the next one.
        if (::ftruncate(fd_, static_cast<off_t>(length_)) != 0) broken_ = true;
        throw;
    }
    // length_ moves only once the data is flushed.
    length_ += bytes.size();
}

void contact_journal::save_whole(const std::string& contact_path, const BencEntity& root)
{
    contact_file_stamp stamp{};
    try {
        stamp = write_contact_file(contact_path, root);
    } catch (...) {
        // The rename may have happened before the failure: appends behind the old file
        // would then be ignored at the next load.
        broken_ = true;
        throw;
    }
    // The journal's records are in the file now; the new header makes them stale at once,
    // and an append flushes the header together with its record.
    stamp_ = stamp;
    length_ = 0;
    broken_ = false;
    // With checked_ false the next append trims the old journal to length 0 before writing the new
    // header; the old records stay on the disk until then.
    checked_ = false;
    close_file();
}
