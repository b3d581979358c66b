/*
 * Tests locked_file, a handle that opens a path with numeric flags, narrows the file's mode to
 * 0600, and holds a lock on it until closed, moved from or replaced. Conflicts are checked three
 * ways. locked_elsewhere asks through a fresh open file description. A second locked_file in this
 * process is expected to wait at least 3.9 seconds before failing. other_process runs the disabled
 * test below as a child that locks on command over two pipes. The child must answer a ping before
 * any lock attempt, so its start-up time never counts against an attempt's deadline.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>

#include "core/foundation/locked_file.h"
#include "support/spawn.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using boost::system::system_error;

// Returns the error number of a thrown system_error, or 0 when action returns normally; other
// exceptions propagate.
int error_of(const std::function<void()>& action)
{
    try {
        action();
    } catch (const system_error& e) {
        return e.code().value();
    }
    return 0;
}

// Permission bits, or 0 when stat fails, so 0 also means the file does not exist.
unsigned mode_of(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

void write_text(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Whether some other open file description holds a lock on the file; asked through a
// description of our own, so it sees locks of this process too.
bool locked_elsewhere(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A file that cannot be opened counts as not locked.
    if (fd < 0) return false;
    struct flock query;
    std::memset(&query, 0, sizeof query);
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    // With l_start and l_len zeroed, the query covers the whole file; F_OFD_GETLK leaves l_type as
    // F_UNLCK only when a write lock could be placed.
    const bool locked = ::fcntl(fd, F_OFD_GETLK, &query) == 0 && query.l_type != F_UNLCK;
    ::close(fd);
    return locked;
}

constexpr const char* other_process_path_variable = "TAVLO_LOCKED_FILE_OTHER_PATH";
// Descriptor numbers the child uses for commands and replies.
constexpr int other_process_commands = 3;
constexpr int other_process_replies = 4;

// The process other_process starts, never run on its own: answers 'p' with 0, and at each 'l'
// tries to lock the file and answers with the error number (0 when it got the lock, which it
// keeps until told to try again or to quit).
TEST(LockedFileOtherProcess, DISABLED_LocksWhenTold)
{
    const char* path = std::getenv(other_process_path_variable);
    ASSERT_NE(path, nullptr);
    locked_file held;
    char command;
    // End of file, or any other byte such as the destructor's 'q', ends the loop.
    while (::read(other_process_commands, &command, 1) == 1 && (command == 'l' || command == 'p')) {
        int result = 0;
        if (command == 'p') {
            if (::write(other_process_replies, &result, sizeof result) != sizeof result) break;
            continue;
        }
        try {
            // Opening again on the same handle replaces what it held, so a lock taken here stays
            // until the next 'l' or the close below.
            held.open(path, 7);
        } catch (const system_error& e) {
            result = e.code().value();
        } catch (...) {
            // -2 marks an exception that is not a system_error.
            result = -2;
        }
        if (::write(other_process_replies, &result, sizeof result) != sizeof result) break;
    }
    held.close();
}

// A second process that tries to lock a file when told to.
class other_process {
public:
    explicit other_process(const std::string& path)
    {
        int to_child[2];
        int from_child[2];
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        tavlo::test::spawn_options options;
        options.environment = {{other_process_path_variable, path}};
        // The child reads commands from to_child[0] as descriptor 3 and writes replies to
        // from_child[1] as descriptor 4.
        options.descriptors = {{to_child[0], other_process_commands}, {from_child[1], other_process_replies}};
        // logs_ is constructed before this body runs, so its directory can receive the child's
        // output.
        options.output_file = logs_.str() + "/output";
        pid_ = tavlo::test::spawn_this_test("LockedFileOtherProcess.DISABLED_LocksWhenTold", options);
        ::close(to_child[0]);
        ::close(from_child[1]);
        // With the child's ends closed in the parent, the reply pipe reaches end of file once the
        // child exits.
        commands_ = to_child[1];
        replies_ = from_child[0];
        if (pid_ < 0) throw std::runtime_error("cannot start the other process");
        // Its first answer tells it has started, so a lock attempt's deadline is for the attempt alone.
        const char ping = 'p';
        struct pollfd p = {replies_, POLLIN, 0};
        int answer = -1;
        if (::write(commands_, &ping, 1) != 1 ||
            ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(tavlo::test::start_deadline).count())) != 1 ||
            ::read(replies_, &answer, sizeof answer) != sizeof answer)
            throw std::runtime_error("the other process did not start");
    }

    ~other_process()
    {
        // 'q' ends the child's loop, and closing the command pipe ends it too if that write
        // failed; the exit is then awaited for up to 60 seconds.
        const char quit = 'q';
        (void)!::write(commands_, &quit, 1);
        ::close(commands_);
        ::close(replies_);
        tavlo::test::wait_for_exit(pid_, std::chrono::seconds(60));
    }

    // The error number of one attempt with flags 7; -1 when the child did not answer.
    int try_lock()
    {
        const char command = 'l';
        if (::write(commands_, &command, 1) != 1) return -1;
        struct pollfd p = {replies_, POLLIN, 0};
        // No answer within 60 seconds counts as -1, the same as a broken pipe.
        if (::poll(&p, 1, 60000) != 1) return -1;
        int result = -1;
        if (::read(replies_, &result, sizeof result) != sizeof result) return -1;
        return result;
    }

private:
    tavlo::test::temp_dir logs_;
    pid_t pid_ = -1;
    int commands_ = -1;
    int replies_ = -1;
};

TEST(LockedFile, OpensAMissingFileOnlyWhenAskedToCreateIt)
{
    tavlo::test::temp_dir dir;
    // These values are expected to refuse a missing path with ENOENT and create nothing; the next
    // list's values to create an empty file with mode 0600.
    for (int flags : {0, 1, 4, 5, 8}) {
        const std::string path = dir.str() + "/missing" + std::to_string(flags);
        EXPECT_EQ(error_of([&] { locked_file f(path, flags); }), ENOENT) << "flags " << flags;
        EXPECT_EQ(mode_of(path), 0u) << "flags " << flags;
    }
    for (int flags : {2, 3, 7}) {
        const std::string path = dir.str() + "/created" + std::to_string(flags);
        locked_file f(path, flags);
        EXPECT_TRUE(f.is_open());
        EXPECT_EQ(f.size(), 0u);
        EXPECT_EQ(mode_of(path), 0600u) << "flags " << flags;
    }
}

TEST(LockedFile, RestrictsAnExistingFileToItsOwnerAndKeepsItsContent)
{
    tavlo::test::temp_dir dir;
    for (int flags : {0, 1, 3, 4, 7}) {
        const std::string path = dir.str() + "/f" + std::to_string(flags);
        write_text(path, "content");
        // Mode 0644 before opening shows the open narrows the file to 0600 while keeping its 7
        // bytes.
        ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
        locked_file f(path, flags);
        EXPECT_EQ(mode_of(path), 0600u) << "flags " << flags;
        EXPECT_EQ(f.size(), 7u) << "nothing is truncated on open, flags " << flags;
    }
}

TEST(LockedFile, ReadsWritesSeeksAndTruncates)
{
    tavlo::test::temp_dir dir;
    const std::string path = dir.str() + "/data";
    locked_file f(path, 3);
    const std::string text(40, 'x');
    EXPECT_EQ(f.write(text.data(), text.size()), 40u);
    EXPECT_EQ(f.write("", 0), 0u);
    EXPECT_EQ(f.size(), 40u);

    char buffer[100];
    f.seek(0);
    // Asking for 100 bytes of a 40-byte file returns the 40 there are.
    EXPECT_EQ(f.read(buffer, sizeof buffer), 40u) << "a read stops at the end of the file";
    EXPECT_EQ(f.read(buffer, 0), 0u);
    f.seek(38);
    EXPECT_EQ(f.read(buffer, sizeof buffer), 2u);
    EXPECT_EQ(error_of([&] { f.seek(-1); }), EINVAL);

    f.truncate(10);
    EXPECT_EQ(f.size(), 10u);
    // Growing from 10 back to 12 bytes adds 2 zero bytes, which the read from offset 10 returns.
    f.truncate(12);
    f.seek(10);
    EXPECT_EQ(f.read(buffer, sizeof buffer), 2u);
    EXPECT_EQ(std::string(buffer, 2), std::string(2, '\0'));
    f.close();

    // Writing without a seek is expected to land after the 12 existing bytes, giving 15 with "end"
    // last.
    locked_file appending(path, 1 | 8);
    appending.write("end", 3);
    appending.close();
    locked_file reading(path, 0);
    EXPECT_EQ(reading.read(buffer, sizeof buffer), 15u);
    EXPECT_EQ(std::string(buffer + 12, 3), "end");
    // Only a nonzero error is required, not a particular one.
    EXPECT_NE(error_of([&] { reading.write("x", 1); }), 0) << "flags 0 open the file read-only";
}

TEST(LockedFile, ClosingTwiceOrMovingIsHarmless)
{
    tavlo::test::temp_dir dir;
    const std::string path = dir.str() + "/lock";
    locked_file f(path, 7);
    locked_file moved(std::move(f));
    // The lock moved with the descriptor, so moved still holds it.
    EXPECT_FALSE(f.is_open());
    EXPECT_TRUE(locked_elsewhere(path));
    f.close();
    EXPECT_TRUE(locked_elsewhere(path)) << "closing the moved-from handle leaves the lock alone";
    moved.close();
    moved.close();
    EXPECT_FALSE(locked_elsewhere(path));
    // Opened right after the close, so no wait is involved.
    locked_file again(path, 7);
    EXPECT_TRUE(again.is_open()) << "the file is free again right away";
}

TEST(LockedFile, AFailedOpenLeavesTheHeldFileOpenAndLocked)
{
    tavlo::test::temp_dir dir;
    const std::string path = dir.str() + "/lock";
    locked_file f(path, 7);
    // The failed open throws without touching what f holds.
    EXPECT_EQ(error_of([&] { f.open(dir.str() + "/missing", 0); }), ENOENT);
    EXPECT_TRUE(f.is_open());
    EXPECT_TRUE(locked_elsewhere(path));
}

TEST(LockedFile, AnotherHandleOfTheProcessWaitsForTheHolder)
{
    tavlo::test::temp_dir dir;
    const std::string path = dir.str() + "/lock";
    auto holder = std::make_unique<locked_file>(path, 7);

    // Refused with error 9 while the holder keeps it.
    const auto start = std::chrono::steady_clock::now();
    // The refusal is expected only after the wait, at least 3.9 seconds from start.
    EXPECT_EQ(error_of([&] { locked_file second(path, 7); }), EBADF);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3900));

    // Taken as soon as the holder lets go within the wait.
    std::atomic<bool> waiting{false};
    // The releaser drops the holder once the main thread is about to open; the open succeeds
    // whether the release lands before it or during its wait.
    std::thread releaser([&] {
        tavlo::test::wait_until([&] { return waiting.load(); });
        holder.reset();
    });
    waiting = true;
    int error = error_of([&] { locked_file second(path, 4); });
    releaser.join();
    EXPECT_EQ(error, 0);
}

TEST(LockedFile, AnotherProcessIsRefusedWhileTheLockIsHeld)
{
    tavlo::test::temp_dir dir;
    const std::string path = dir.str() + "/lock";
    other_process other(path);

    auto holder = std::make_unique<locked_file>(path, 7);
    const int refused = other.try_lock();
    // A conflicting fcntl lock may be refused with either EAGAIN or EACCES, so both are accepted.
    EXPECT_TRUE(refused == EAGAIN || refused == EACCES) << "got " << refused;

    holder.reset();
    EXPECT_EQ(other.try_lock(), 0) << "the other process gets the file once it is released";
    // The child now holds the lock through its own file description.
    EXPECT_TRUE(locked_elsewhere(path));
}

TEST(LockedFile, LockSurvivesAnUnrelatedOpenAndCloseOfTheSameFile)
{
    tavlo::test::temp_dir dir;
    const std::string path = dir.str() + "/lock";
    other_process other(path);

    // Process-associated fcntl locks are dropped when the process closes any descriptor of the
    // file; a plain descriptor and a flags-0 locked_file are closed here, and the lock is expected
    // to remain.
    locked_file holder(path, 7);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::close(fd);
    { locked_file reader(path, 0); }

    EXPECT_TRUE(locked_elsewhere(path));
    const int refused = other.try_lock();
    EXPECT_TRUE(refused == EAGAIN || refused == EACCES) << "got " << refused;
}

}  // namespace
