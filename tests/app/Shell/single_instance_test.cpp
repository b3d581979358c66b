/*
 * Exercises the guard that keeps one running copy of the program per user. The first start listens
 * on a socket in a private folder, and a later launch hands it one line, a link or
 * kActivateMessage, and is told to exit. Each launch that must talk to the running one runs on its
 * own thread while the test thread turns the event loop the running one answers on. The tests
 * cover folder and socket modes, waiting for a program that is ending, stale sockets, malformed
 * messages sent by a raw client, other users and the socket's removal.
 */
#include "Shell/single_instance.h"

#include "app/support/app_wait.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QFile>

#include "qstring_printer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

class SingleInstanceTest : public ::testing::Test {
protected:
    // The cap and time-outs are small so the cases can sit just around them: 1024 against 1025
    // bytes, and pauses of 50 and 600 ms against the 300 ms read time-out.
    SingleInstance::Options options()
    {
        SingleInstance::Options o;
        o.directory = QString::fromStdString(dir_.str()) + QStringLiteral("/tavlo");
        o.maximumMessageBytes = 1024;
        o.readTimeout = 300ms;
        o.forwardTimeout = 3s;
        return o;
    }

    // A later launch, on a thread of its own so the running one's event loop keeps turning.
    SingleInstance::Outcome forwardFromAnotherLaunch(const QString& message, QString* error = nullptr)
    {
        // Meanwhile the test thread spins the event loop below; calling get at once would block
        // the loop the running instance answers on.
        auto outcome = std::async(std::launch::async, [&] {
            SingleInstance second(options());
            return second.start(message, error);
        });
        tavlo::test::spin_until([&] { return outcome.wait_for(0ms) == std::future_status::ready; }, 10s);
        return outcome.get();
    }

    tavlo::test::temp_dir dir_;
};

// A raw client: connects, writes the bytes (pausing after `pauseAfter` of them when given),
// and reports whether the running program confirmed.
bool rawClient(const std::string& path, const std::string& bytes, std::chrono::milliseconds pause = 0ms)
{
    // Goes around SingleInstance so the test can send bytes a real launch never would.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return false;
    }
    // With a pause the message goes in two halves, e.g. the 5 bytes of "slow\n" as 2 and then 3.
    const std::size_t half = pause.count() ? bytes.size() / 2 : bytes.size();
    (void)!::send(fd, bytes.data(), half, MSG_NOSIGNAL);
    if (pause.count()) {
        std::this_thread::sleep_for(pause);
        (void)!::send(fd, bytes.data() + half, bytes.size() - half, MSG_NOSIGNAL);
    }
    // Reads until three bytes arrive, the peer closes, or 3 seconds pass without data; only
    // exactly ok and a newline counts as confirmed, and the last byte of the buffer is kept as a
    // terminator.
    char reply[8] = {};
    std::size_t got = 0;
    pollfd wait{fd, POLLIN, 0};
    while (got < 3 && ::poll(&wait, 1, 3000) > 0) {
        const ssize_t n = ::recv(fd, reply + got, sizeof reply - 1 - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return std::string(reply, got) == "ok\n";
}

TEST_F(SingleInstanceTest, ASecondLaunchForwardsItsLinkOrActivateAndIsToldToExit)
{
    SingleInstance first(options());
    std::vector<QString> received;
    first.setMessageHandler([&](const QString& message) { received.push_back(message); });
    ASSERT_EQ(first.start(SingleInstance::kActivateMessage), SingleInstance::Outcome::Primary);

    // The folder must be private to the user, and the socket readable and writable by the user
    // alone.
    struct stat status{};
    ASSERT_EQ(::stat(QFile::encodeName(options().directory).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(QFile::encodeName(first.socketPath()).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    // A non-ASCII link checks that the text arrives unchanged.
    const QString link = QString::fromUtf8("tavlo:invite?u=J\xc3\xbcrgen&k=00");
    EXPECT_EQ(forwardFromAnotherLaunch(link), SingleInstance::Outcome::Forwarded);
    EXPECT_EQ(forwardFromAnotherLaunch(SingleInstance::kActivateMessage), SingleInstance::Outcome::Forwarded);
    ASSERT_TRUE(tavlo::test::spin_until([&] { return received.size() == 2; }));
    EXPECT_EQ(received[0], link);
    EXPECT_EQ(received[1], QStringLiteral("activate"));

    QString error;
    auto alone = std::async(std::launch::async, [&] {
        SingleInstance reset(options());
        return reset.startAlone(&error);
    });
    EXPECT_EQ(alone.get(), SingleInstance::Outcome::Failed) << "a reset ran beside the running program";
}

// The running program's ending check answers yes, so the launch does not forward but waits up to
// endingTimeout for it to go; the cases end by the program going, by the time-out and by the
// window being closed.
TEST_F(SingleInstanceTest, ALaunchWhileTheProgramEndsWaitsForItAndRunsInItsPlace)
{
    struct Case {
        const char* what;
        bool endingProgramGoes;
        // The launch's window is closed while it waits.
        bool givenUp;
        SingleInstance::Outcome outcome;
    };
    const Case cases[] = {
        {"the ending program goes in time", true, false, SingleInstance::Outcome::Primary},
        {"the ending program outlives the wait", false, false, SingleInstance::Outcome::Failed},
        {"the launch is given up while it waits", false, true, SingleInstance::Outcome::Failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh primary for each case, reset inside the case or destroyed when the iteration
        // ends.
        auto first = std::make_unique<SingleInstance>(options());
        int received = 0;
        std::atomic<bool> asked{false};
        first->setMessageHandler([&](const QString&) { ++received; });
        first->setEndingCheck([&] {
            asked = true;
            return true;
        });
        ASSERT_EQ(first->start(SingleInstance::kActivateMessage), SingleInstance::Outcome::Primary);

        QString error;
        std::atomic<int> waits{0};
        auto launch = std::async(std::launch::async, [&] {
            SingleInstance::Options o = options();
            // Long enough that only the program going or the launch being given up ends the wait;
            // 500 ms lets the time-out end it.
            o.endingTimeout = c.endingProgramGoes || c.givenUp ? 20s : 500ms;
            SingleInstance second(o);
            // The launch's window comes as the wait begins and is kept drawn through it.
            second.setWaitHandler([&] { return ++waits < 3 || !c.givenUp; });
            const auto outcome = second.start(SingleInstance::kActivateMessage, &error);
            // Running in the ending one's place, it listens for the launches after it.
            const bool listens = QFile::exists(second.socketPath());
            return std::make_pair(outcome, listens);
        });
        // Set once the running instance has been asked, which shows the launch reached it.
        ASSERT_TRUE(tavlo::test::spin_until([&] { return asked.load(); }, 10s)) << "the launch never asked";
        if (c.endingProgramGoes) {
            // The window must have been shown at least twice before the program goes.
            ASSERT_TRUE(tavlo::test::spin_until([&] { return waits.load() >= 2; }, 10s)) << "no window while waiting";
            first.reset();
        }
        // Up to 30 s, covering the 20 s wait of the given-up case.
        ASSERT_TRUE(tavlo::test::spin_until([&] { return launch.wait_for(0ms) == std::future_status::ready; }, 30s));
        const auto [outcome, listens] = launch.get();
        EXPECT_EQ(outcome, c.outcome) << error.toStdString();
        EXPECT_GE(waits.load(), 1);
        if (c.endingProgramGoes) {
            EXPECT_TRUE(listens);
        } else if (c.givenUp) {
            EXPECT_EQ(waits.load(), 3);
            EXPECT_EQ(error, QStringLiteral("the launch was given up while the running program was ending"));
        } else {
            EXPECT_EQ(error, QStringLiteral("the running program is still ending"));
        }
        EXPECT_EQ(received, 0) << "the ending program took the launch";
    }
}

// An ending program whose loop is busy with its quit answers late: the launch's window comes
// before the answer, not after it.
TEST_F(SingleInstanceTest, ALaunchShowsItsWindowWhileTheEndingProgramIsSlowToAnswer)
{
    auto first = std::make_unique<SingleInstance>(options());
    std::atomic<bool> windowShown{false};
    std::atomic<bool> shownBeforeTheAnswer{false};
    // Holds the answer for up to 2.5 s until the launch shows its window, and records whether the
    // window came first.
    first->setEndingCheck([&] {
        // Held until the launch shows its window, as a quitting program's loop may be held.
        const auto until = std::chrono::steady_clock::now() + 2500ms;
        while (!windowShown && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
        shownBeforeTheAnswer = windowShown.load();
        return true;
    });
    ASSERT_EQ(first->start(SingleInstance::kActivateMessage), SingleInstance::Outcome::Primary);

    QString error;
    // Stays -1 until the first window; it is expected under 1000 ms.
    std::chrono::milliseconds firstWindowAfter{-1};
    auto launch = std::async(std::launch::async, [&] {
        SingleInstance second(options());
        const auto began = std::chrono::steady_clock::now();
        second.setWaitHandler([&] {
            if (!windowShown)
                firstWindowAfter = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
            windowShown = true;
            return true;
        });
        return second.start(SingleInstance::kActivateMessage, &error);
    });
    ASSERT_TRUE(tavlo::test::spin_until([&] { return windowShown.load(); }, 10s)) << "no window while waiting";
    first.reset();
    ASSERT_TRUE(tavlo::test::spin_until([&] { return launch.wait_for(0ms) == std::future_status::ready; }, 30s));
    EXPECT_EQ(launch.get(), SingleInstance::Outcome::Primary) << error.toStdString();
    EXPECT_TRUE(shownBeforeTheAnswer.load()) << "the window came only after the answer";
    EXPECT_LT(firstWindowAfter.count(), 1000) << "the window came " << firstWindowAfter.count() << " ms after the launch";
}

TEST_F(SingleInstanceTest, AStaleSocketOfADeadProgramIsTakenOver)
{
    SingleInstance probe(options());
    // Made private first, since a folder others can enter is refused before the socket is looked
    // at.
    ASSERT_TRUE(QDir().mkpath(options().directory));
    ASSERT_EQ(::chmod(QFile::encodeName(options().directory).constData(), 0700), 0);
    // A socket bound and abandoned, as a program that crashed leaves it; its lock is gone
    // with its process.
    const std::string path = probe.socketPath().toStdString();
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // Bound and closed without listening, the socket file remains but nothing accepts on it.
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(stale);

    SingleInstance first(options());
    QString error;
    ASSERT_EQ(first.start(SingleInstance::kActivateMessage, &error), SingleInstance::Outcome::Primary) << error.toStdString();
    std::atomic<int> received{0};
    first.setMessageHandler([&](const QString&) { ++received; });
    EXPECT_EQ(forwardFromAnotherLaunch(SingleInstance::kActivateMessage), SingleInstance::Outcome::Forwarded);
    // The new primary takes forwarded launches, so it replaced the stale socket.
    EXPECT_TRUE(tavlo::test::spin_until([&] { return received == 1; }));
}

TEST_F(SingleInstanceTest, OversizedSlowAndBrokenMessagesAreDropped)
{
    SingleInstance first(options());
    std::vector<QString> received;
    first.setMessageHandler([&](const QString& message) { received.push_back(message); });
    ASSERT_EQ(first.start(SingleInstance::kActivateMessage), SingleInstance::Outcome::Primary);
    const std::string path = first.socketPath().toStdString();

    struct Case {
        const char* what;
        std::string bytes;
        std::chrono::milliseconds pause;
        bool taken;
    };
    // At the cap, 1024 bytes plus the newline pass. One more byte, a stream without a line end, a
    // pause longer than the read time-out, bytes that are not UTF-8 and an empty line are all
    // dropped unconfirmed.
    const std::vector<Case> cases = {
        {"at the cap", std::string(1024, 'a') + "\n", 0ms, true},
        {"one byte over the cap", std::string(1025, 'b') + "\n", 0ms, false},
        {"far over the cap, no line end", std::string(64 * 1024, 'c'), 0ms, false},
        {"slower than the read time-out", "slow\n", 600ms, false},
        {"slow but in time", "prompt\n", 50ms, true},
        {"not UTF-8", "\xff\xfe\n", 0ms, false},
        {"empty", "\n", 0ms, false},
    };
    std::size_t expected = 0;
    for (const Case& c : cases) {
        auto client = std::async(std::launch::async, [&] { return rawClient(path, c.bytes, c.pause); });
        tavlo::test::spin_until([&] { return client.wait_for(0ms) == std::future_status::ready; }, 10s);
        EXPECT_EQ(client.get(), c.taken) << c.what;
        if (c.taken) ++expected;
        // Lets the event loop deliver an accepted message before it is counted.
        tavlo::test::spin_for(20ms);
        EXPECT_EQ(received.size(), expected) << c.what;
    }
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0], QString(1024, QLatin1Char('a')));
    EXPECT_EQ(received[1], QStringLiteral("prompt"));

    // A client that never writes does not keep the door shut for the next launch.
    const int idle = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // The idle connection is closed only after the forward has succeeded.
    ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(forwardFromAnotherLaunch(SingleInstance::kActivateMessage), SingleInstance::Outcome::Forwarded);
    ::close(idle);
}

TEST_F(SingleInstanceTest, AConnectionFromAnotherUserIsRefused)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client under another uid";
    SingleInstance first(options());
    std::vector<QString> received;
    first.setMessageHandler([&](const QString& message) { received.push_back(message); });
    ASSERT_EQ(first.start(SingleInstance::kActivateMessage), SingleInstance::Outcome::Primary);
    // Let the other user reach the socket, so only the peer check stands in the way.
    ASSERT_EQ(::chmod(dir_.str().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(options().directory).constData(), 0711), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(first.socketPath()).constData(), 0666), 0);

    const std::string path = first.socketPath().toStdString();
    // The raw system calls change the credentials of the calling thread only (the C
    // library's wrappers would change every thread's), so the client runs as another user
    // without a fork.
    auto client = std::async(std::launch::async, [&path]() -> int {
        // Supplementary groups go first, then the group, then the user: once the user id is
        // dropped, the thread may no longer change its groups.
        if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
            ::syscall(SYS_setresuid, 65534, 65534, 65534) != 0)
            return 3;
        return rawClient(path, "tavlo:invite?u=Mallory&k=00\n") ? 1 : 0;
    });
    ASSERT_TRUE(tavlo::test::spin_until([&] { return client.wait_for(0ms) == std::future_status::ready; }, 10s));
    EXPECT_EQ(client.get(), 0) << "1: the other user's message was confirmed; 3: could not change user";
    tavlo::test::spin_for(50ms);
    EXPECT_TRUE(received.empty());
}

// Refused both when the folder's mode lets others in and when its path is a symbolic link to
// another folder; the first refusal creates no socket.
TEST_F(SingleInstanceTest, AFolderOthersCanEnterIsRefused)
{
    ASSERT_TRUE(QDir().mkpath(options().directory));
    ASSERT_EQ(::chmod(QFile::encodeName(options().directory).constData(), 0755), 0);
    SingleInstance first(options());
    QString error;
    EXPECT_EQ(first.start(SingleInstance::kActivateMessage, &error), SingleInstance::Outcome::Failed);
    EXPECT_FALSE(QFile::exists(first.socketPath()));

    ASSERT_TRUE(QDir().rmdir(options().directory));
    // On Unix QFile::link makes a symbolic link, here from the socket folder's path to the test's
    // temporary folder.
    ASSERT_TRUE(QFile::link(QString::fromStdString(dir_.str()), options().directory));
    EXPECT_EQ(first.start(SingleInstance::kActivateMessage, &error), SingleInstance::Outcome::Failed)
        << "a link to another folder was followed";
}

// The socket file is removed when the instance is destroyed, and a later start becomes primary
// again.
TEST_F(SingleInstanceTest, TheSocketGoesWithTheRunningProgram)
{
    QString path;
    {
        SingleInstance first(options());
        ASSERT_EQ(first.start(SingleInstance::kActivateMessage), SingleInstance::Outcome::Primary);
        path = first.socketPath();
        EXPECT_TRUE(QFile::exists(path));
    }
    EXPECT_FALSE(QFile::exists(path));
    SingleInstance next(options());
    EXPECT_EQ(next.start(SingleInstance::kActivateMessage), SingleInstance::Outcome::Primary);
}

}  // namespace
