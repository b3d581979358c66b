#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

class BencEntity;
class BencodedDict;

// Messages stored since the contact file was last written whole, kept in a journal beside
// it ("<public key in hex>.journal"), so that storing one costs one small flushed append
// however many wait. The next full save of the contact file takes them in and starts the
// journal again.
//
// The journal is a header (a fixed tag and the first 24 bytes of the sealed contact file it
// follows, zero when there was none) and records, each a 4-byte big-endian length and a
// bencoded dictionary sealed under the settings key like the contact file:
//   {"messages": [{"c": contact key (32 bytes), "m", "n", "no", "t"}, ...]}
// with "m", "n", "no" and "t" as in the contact file. A journal whose header names another
// contact file is left over from before a full save that already holds it, and is ignored.
using contact_file_stamp = std::array<std::uint8_t, 24>;

inline constexpr char contact_journal_tag[] = "tavlo journal 1\n";
inline constexpr std::size_t contact_journal_tag_size = sizeof contact_journal_tag - 1;
inline constexpr std::size_t contact_journal_header_size = contact_journal_tag_size + 24;
inline constexpr std::size_t contact_journal_record_limit = 64 * 1024 * 1024;

// The journal beside a contact file path ending in ".dat".
std::string contact_journal_path(const std::string& contact_path);

// The first 24 bytes of the file at path (its sealing nonce), zero when there is no such
// file or it is shorter.
contact_file_stamp contact_file_stamp_of(const std::string& path);

// What reading a journal found.
struct contact_journal_replay {
    // Records taken in, and messages in them.
    std::size_t records = 0;
    std::size_t messages = 0;
    // Bytes of the journal that hold the header and whole, readable records: where the
    // next append goes. 0 when the journal was missing or follows another file.
    std::uint64_t good_length = 0;
    // Bytes after those: an append cut short, or records that do not open.
    std::uint64_t bad_length = 0;
    // A whole record that does not open (another key, damage), as opposed to a cut one at the end.
    bool unreadable = false;
};

// Adds the messages of the journal at path to root (a contact file dictionary, possibly
// empty), after the messages root holds, when the journal follows the contact file whose
// stamp is given. Stops at the first record that is cut short or does not open. I/O errors
// throw boost::system::system_error.
contact_journal_replay replay_contact_journal(const std::string& path, const contact_file_stamp& stamp,
                                              BencodedDict& root);

// The writer of one journal. Used by one thread at a time (the worker thread).
class contact_journal {
public:
    // The journal at path follows the file with the stamp and holds good_length good bytes
    // (what replay_contact_journal found, or 0); anything after them is cut off before the
    // first append. A journal whose records were taken into memory but not yet into the
    // file must be passed as broken: its records must stay until the next full save.
    contact_journal(std::string path, const contact_file_stamp& stamp, std::uint64_t good_length, bool broken);
    ~contact_journal();
    contact_journal(const contact_journal&) = delete;
    contact_journal& operator=(const contact_journal&) = delete;

    // Appends one record ({"messages": [...]}) and flushes it to the disk. Throws
    // boost::system::system_error or std::runtime_error; the journal is then cut back to what
    // it held, or, when even that fails, is broken until the next full save.
    void append(const BencEntity& record);

    // Writes the contact file whole (sealed, replaced atomically) and starts the journal
    // again behind it. Throws when the file could not be written; the journal is then
    // broken until a full save succeeds, as the file on the disk may be the new one.
    void save_whole(const std::string& contact_path, const BencEntity& root);

    // False after a failure that only a full save mends.
    bool usable() const { return !broken_; }
    std::uint64_t length() const { return length_; }

private:
    void open_file();
    void close_file();

    std::string path_;
    contact_file_stamp stamp_{};
    std::uint64_t length_ = 0;
    bool broken_ = false;
    // The journal's size on the disk may differ from length_ until the first append cuts it.
    bool checked_ = false;
    int fd_ = -1;
};
