// The application's services in a process of their own, killed with a message on its way:
// the next start over the same folder marks it failed before anything else runs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <sqlite3.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Core/core_data_manager.h"
#include "app/support/app_wait.h"
#include "support/notifications/private_session_bus.h"
#include "support/temp_dir.h"
#include "support/udp_port_pair.h"

namespace {

using namespace std::chrono_literals;
using tavlo::test::spin_until;

// The helper program, one command line at a time, every line it prints kept.
class services_app {
public:
    services_app(const std::string& dir, const std::string& routers, const QString& bus)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus);
        process_.setProcessEnvironment(env);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral(TAVLO_SERVICES_APP_PATH),
                       {QStringLiteral("--dir"), QString::fromStdString(dir), QStringLiteral("--routers"),
                        QString::fromStdString(routers), QStringLiteral("--rtp-port"),
                        QString::number(tavlo::test::free_udp_pair())});
    }
    ~services_app()
    {
        if (process_.state() == QProcess::NotRunning) return;
        process_.kill();
        process_.waitForFinished(10000);
    }

    void command(const std::string& line) { process_.write(QByteArray::fromStdString(line + "\n")); }

    // The first line from `from` on that starts with the prefix, waiting up to the deadline.
    std::optional<std::string> wait_for(const std::string& prefix, std::chrono::milliseconds deadline)
    {
        std::optional<std::string> found;
        spin_until(
            [&] {
                read();
                for (const auto& line : lines_)
                    if (line.rfind(prefix, 0) == 0) {
                        found = line;
                        return true;
                    }
                return false;
            },
            deadline);
        return found;
    }

    // SIGKILL, as a crash or a power cut ends the program.
    bool kill_now()
    {
        process_.kill();
        return ended(10s) && process_.exitStatus() == QProcess::CrashExit;
    }

    bool quit()
    {
        command("quit");
        const bool bye = wait_for("bye", 60s).has_value();
        return bye && ended(20s) && process_.exitStatus() == QProcess::NormalExit && process_.exitCode() == 0;
    }

    std::string said() const
    {
        std::string all;
        for (const auto& line : lines_) all += line + "\n";
        return all;
    }

private:
    // waitForFinished() says false for a child that has already ended while the test spun
    // the event loop, so the end is judged by the process's state.
    bool ended(std::chrono::milliseconds deadline)
    {
        if (process_.state() != QProcess::NotRunning) process_.waitForFinished(static_cast<int>(deadline.count()));
        return process_.state() == QProcess::NotRunning;
    }

    void read()
    {
        while (process_.canReadLine()) {
            QByteArray line = process_.readLine();
            line.chop(1);
            lines_.push_back(line.toStdString());
        }
    }

    QProcess process_;
    std::vector<std::string> lines_;
};

// A DHT router that never answers: the core's lookups wait for it, so what it sends stays
// on its way.
class silent_router {
public:
    silent_router() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~silent_router() { ::close(fd_); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    bool bound() const { return port_ != 0; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

// The status of each stored message, by identifier.
std::vector<std::pair<std::string, int>> stored_statuses(const std::string& path)
{
    std::vector<std::pair<std::string, int>> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, "SELECT id, status FROM Message ORDER BY rowid", -1, &statement, nullptr);
        while (statement && sqlite3_step(statement) == SQLITE_ROW)
            rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)),
                              sqlite3_column_int(statement, 1));
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return rows;
}

TEST(services_restart, a_message_pending_when_the_application_is_killed_is_failed_at_the_next_start)
{
    if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty()) GTEST_SKIP() << "no dbus-daemon";
    tavlo::test::private_session_bus bus;
    ASSERT_TRUE(bus.failure().isEmpty()) << bus.failure().toStdString();
    tavlo::test::temp_dir dir;
    silent_router router;
    ASSERT_TRUE(router.bound());
    const std::string store = dir.str() + "/Tavlo/" + kStoreFileName;
    const std::string bob(64, 'b');

    std::string id;
    {
        services_app app(dir.str(), router.address(), bus.address());
        ASSERT_TRUE(app.wait_for("ready", 30s)) << app.said();
        app.command("create Alice");
        const auto key = app.wait_for("key ", 30s);
        ASSERT_TRUE(key && key->size() == 4 + 64) << app.said();
        app.command("contact " + bob + " Bob");
        ASSERT_EQ(app.wait_for("contact ", 30s), "contact " + bob + " 0") << app.said();
        app.command("start");
        ASSERT_TRUE(app.wait_for("started", 60s)) << app.said();
        app.command("send " + bob + " on its way");
        const auto stored = app.wait_for("stored ", 30s);
        ASSERT_TRUE(stored) << app.said();
        ASSERT_EQ(stored->substr(stored->rfind(' ') + 1), "0") << "sending";
        id = stored->substr(7, stored->rfind(' ') - 7);
        ASSERT_TRUE(app.kill_now());
    }
    // Killed while the message was on its way: it is stored as sending.
    ASSERT_EQ(stored_statuses(store), (std::vector<std::pair<std::string, int>>{{id, 0}}));

    services_app again(dir.str(), router.address(), bus.address());
    ASSERT_TRUE(again.wait_for("ready", 30s)) << again.said();
    again.command("take Alice");
    ASSERT_TRUE(again.wait_for("took", 10s)) << again.said();
    again.command("start");
    ASSERT_TRUE(again.wait_for("started", 60s)) << again.said();
    EXPECT_EQ(stored_statuses(store), (std::vector<std::pair<std::string, int>>{{id, 2}}));
    EXPECT_TRUE(again.quit()) << again.said();
}

}  // namespace
