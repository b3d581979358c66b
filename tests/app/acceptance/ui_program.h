#pragma once

// The real `tavlo` program on an X server of the test's own (Xvfb), seen and driven through
// its inspection socket, with the other user as a peerbot on the namespace test bed.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QSettings>
#include <QString>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/acceptance/program_runner.h"
#include "support/https/tls_fixtures.h"
#include "support/invitation_test_server.h"
#include "support/loopback_bridge.h"
#include "support/peerbot/peerbot_driver.h"
#include "support/temp_dir.h"
#include "support/two_core_bed.h"

namespace tavlo::test {

using namespace std::chrono_literals;

// An X server on a display number it picks itself, gone with the object.
class xvfb_server {
public:
    xvfb_server()
    {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(ready[1], 3);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1400x1000x24", "-nolisten", "tcp",
                    "-noreset", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(ready[1]);
        std::string number;
        pollfd fd{ready[0], POLLIN, 0};
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
            if (::poll(&fd, 1, 100) <= 0) continue;
            char c[16];
            const ssize_t n = ::read(ready[0], c, sizeof c);
            if (n <= 0) break;
            number.append(c, static_cast<std::size_t>(n));
        }
        ::close(ready[0]);
        if (number.find('\n') == std::string::npos) throw std::runtime_error("Xvfb did not start");
        display_ = ":" + number.substr(0, number.find('\n'));
    }
    ~xvfb_server()
    {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    xvfb_server(const xvfb_server&) = delete;
    xvfb_server& operator=(const xvfb_server&) = delete;

    const std::string& display() const { return display_; }

    // Runs xdotool on this display; its standard output.
    std::string xdotool(const std::string& arguments) const
    {
        const std::string command = "DISPLAY=" + display_ + " xdotool " + arguments + " 2>/dev/null";
        std::string out;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[256];
            while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
            ::pclose(pipe);
        }
        return out;
    }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// A window manager (Openbox) on the display, as on a desktop: it frames the windows and
// moves the keyboard between them. Gone with the object.
class window_manager {
public:
    // `home` takes what the manager writes of its own (a cache, a log).
    window_manager(const xvfb_server& x, const std::string& home) : x_(x)
    {
        // Made before the fork: the child of a threaded process only execs.
        const std::vector<std::string> settings{"DISPLAY=" + x.display(), "HOME=" + home,
                                                "XDG_CONFIG_HOME=" + home + "/.config", "XDG_CACHE_HOME=" + home + "/.cache"};
        std::vector<char*> environment;
        for (const auto& setting : settings) environment.push_back(const_cast<char*>(setting.c_str()));
        environment.push_back(nullptr);
        char* arguments[] = {const_cast<char*>("openbox"), const_cast<char*>("--sm-disable"), nullptr};
        pid_ = ::fork();
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execve("/usr/bin/openbox", arguments, environment.data());
            ::_exit(127);
        }
    }
    ~window_manager()
    {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    window_manager(const window_manager&) = delete;
    window_manager& operator=(const window_manager&) = delete;

    // True once the manager has claimed the display: its check window is on the root window.
    bool ready(std::chrono::milliseconds deadline = 20s)
    {
        const std::string command = "DISPLAY=" + x_.display() + " xprop -root -notype _NET_SUPPORTING_WM_CHECK 2>/dev/null";
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < end) {
            std::string out;
            if (FILE* pipe = ::popen(command.c_str(), "r")) {
                char buffer[256];
                while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
                ::pclose(pipe);
            }
            if (out.find("window id #") != std::string::npos) return true;
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

private:
    const xvfb_server& x_;
    pid_t pid_ = -1;
};

// One shown widget as the program lists it.
struct shown_widget {
    std::string window, name, type;
    int row = -1;
    int y = 0;
    bool enabled = true, checked = false;
    std::string text;
};

// The program's inspection socket: one connection per command.
class widget_remote {
public:
    explicit widget_remote(std::string path) : path_(std::move(path)) {}

    // The answer's lines; nullopt when the program did not answer within the deadline.
    std::optional<std::vector<std::string>> ask(const std::string& command, std::chrono::milliseconds deadline = 10s) const
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return std::nullopt;
        }
        const std::string line = command + "\n";
        ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        std::string answer;
        const auto end = std::chrono::steady_clock::now() + deadline;
        pollfd ready{fd, POLLIN, 0};
        while (std::chrono::steady_clock::now() < end) {
            if (answer == ".\n" || (answer.size() >= 3 && answer.compare(answer.size() - 3, 3, "\n.\n") == 0)) break;
            if (::poll(&ready, 1, 50) <= 0) continue;
            char buffer[65536];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            answer.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        if (answer != ".\n" && (answer.size() < 3 || answer.compare(answer.size() - 3, 3, "\n.\n") != 0)) return std::nullopt;
        answer.resize(answer.size() - 2);
        std::vector<std::string> lines;
        std::istringstream in(answer);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }

    // True when the command was carried out (an answer without an error line).
    bool act(const std::string& command) const
    {
        const auto answer = ask(command);
        if (!answer) return false;
        for (const auto& l : *answer)
            if (l.rfind("error", 0) == 0) return false;
        return true;
    }

    std::vector<shown_widget> widgets(const std::string& under = {}) const
    {
        std::vector<shown_widget> out;
        const auto answer = ask(under.empty() ? "dump" : "dump " + under);
        if (!answer) return out;
        for (const auto& line : *answer) {
            std::vector<std::string> f;
            std::size_t start = 0;
            for (int k = 0; k < 7; ++k) {
                const std::size_t tab = line.find('\t', start);
                if (tab == std::string::npos) break;
                f.push_back(line.substr(start, tab - start));
                start = tab + 1;
            }
            if (f.size() != 7) continue;
            shown_widget w;
            w.window = f[0];
            w.name = f[1];
            w.type = f[2];
            w.row = std::atoi(f[3].c_str());
            w.y = std::atoi(f[4].c_str());
            w.enabled = f[5] == "1";
            w.checked = f[6] == "1";
            w.text = line.substr(start);
            out.push_back(std::move(w));
        }
        return out;
    }

    // The shown widgets with that objectName.
    std::vector<shown_widget> named(const std::string& name, const std::string& under = {}) const
    {
        std::vector<shown_widget> out;
        for (auto& w : widgets(under))
            if (w.name == name) out.push_back(std::move(w));
        return out;
    }

    struct shown_window {
        std::string name;
        bool active = false;
        std::string title;
    };
    std::vector<shown_window> windows() const
    {
        std::vector<shown_window> out;
        if (const auto answer = ask("windows"))
            for (const auto& line : *answer) {
                const auto tab = line.find('\t');
                const auto second = line.find('\t', tab + 1);
                if (tab == std::string::npos || second == std::string::npos) continue;
                out.push_back({line.substr(0, tab), line.substr(tab + 1, second - tab - 1) == "1", line.substr(second + 1)});
            }
        return out;
    }

    // Where each shown window's keyboard is: the window, whether it is active, and its focus
    // widget's name and class (empty when it has none).
    struct window_focus {
        std::string window;
        bool active = false;
        std::string name, type;
    };
    std::vector<window_focus> focus() const
    {
        std::vector<window_focus> out;
        if (const auto answer = ask("focus"))
            for (const auto& line : *answer) {
                std::vector<std::string> f;
                std::istringstream in(line);
                for (std::string field; std::getline(in, field, '\t');) f.push_back(field);
                f.resize(4);
                out.push_back({f[0], f[1] == "1", f[2], f[3]});
            }
        return out;
    }

    // The title of the shown window with that name; nullopt when it does not show.
    std::optional<std::string> window_title(const std::string& name) const
    {
        for (const auto& w : windows())
            if (w.name == name) return w.title;
        return std::nullopt;
    }

    bool window_shown(const std::string& name) const
    {
        return window_title(name).has_value();
    }

private:
    std::string path_;
};

template <typename Condition>
bool eventually_true(Condition condition, std::chrono::milliseconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return condition();
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// Statements on the program's store (it may be running).
class store_file {
public:
    explicit store_file(const std::string& path, bool write = false)
    {
        if (sqlite3_open_v2(path.c_str(), &db_, write ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            sqlite3_close(db_);
            db_ = nullptr;
        }
        if (db_) sqlite3_busy_timeout(db_, 5000);
    }
    ~store_file() { sqlite3_close(db_); }
    store_file(const store_file&) = delete;
    store_file& operator=(const store_file&) = delete;

    bool open() const { return db_ != nullptr; }

    // The first column of every row, as text.
    std::vector<std::string> column(const std::string& sql, const std::vector<std::string>& parameters = {}) const
    {
        std::vector<std::string> out;
        sqlite3_stmt* statement = nullptr;
        if (!db_ || sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) return out;
        for (std::size_t i = 0; i < parameters.size(); ++i)
            sqlite3_bind_text(statement, static_cast<int>(i + 1), parameters[i].c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(statement) == SQLITE_ROW)
            out.emplace_back(sqlite3_column_text(statement, 0) ? reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)) : "");
        sqlite3_finalize(statement);
        return out;
    }
    std::string value(const std::string& sql, const std::vector<std::string>& parameters = {}) const
    {
        const auto rows = column(sql, parameters);
        return rows.empty() ? std::string() : rows.front();
    }
    bool run(const std::string& sql) const { return db_ && sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }
    sqlite3* handle() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

// A text message row of the store; times in milliseconds since the epoch.
struct stored_message {
    std::string id, text, from, to;
    long long timestamp = 0;
    bool read = true;
    int status = 3;
};

inline bool insert_messages(const store_file& store, const std::string& conversation, const std::vector<stored_message>& rows)
{
    if (!store.run("BEGIN")) return false;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(store.handle(),
                           "INSERT INTO Message (id, data, foldedData, toKey, fromKey, conversationKey, hasBeenRead, status, "
                           "type, timestamp) VALUES (?1, ?2, lower(?2), ?3, ?4, ?5, ?6, ?7, 0, ?8)",
                           -1, &statement, nullptr) != SQLITE_OK)
        return false;
    bool ok = true;
    for (const auto& row : rows) {
        sqlite3_bind_text(statement, 1, row.id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(statement, 2, row.text.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(statement, 3, row.to.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(statement, 4, row.from.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(statement, 5, conversation.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(statement, 6, row.read ? 1 : 0);
        sqlite3_bind_int(statement, 7, row.status);
        sqlite3_bind_int64(statement, 8, row.timestamp);
        ok = ok && sqlite3_step(statement) == SQLITE_DONE;
        sqlite3_reset(statement);
    }
    sqlite3_finalize(statement);
    return store.run(ok ? "COMMIT" : "ROLLBACK") && ok;
}

// The program's profile with its user made outside the program (as a finished first run
// leaves it), optionally with accepted contacts; the program then opens straight into its
// main window. Returns the user's key.
inline std::string make_user(const program_profile& profile, const std::vector<std::string>& contacts = {},
                             const two_core_bed* bed = nullptr)
{
    profile.make_folders();
    std::string key;
    {
        peerbot_options options;
        options.dir = profile.data();
        peerbot bot(nullptr, options);
        key = bot.create("Me");
        for (const auto& contact : contacts) {
            const std::size_t before = bot.event_count();
            bot.command("contact " + contact);
            if (bot.wait_for("contact " + contact, 30s, before) != "contact " + contact + " 0")
                throw std::runtime_error("the contact was not stored: " + bot.last_words());
        }
        if (bot.quit() != 0) throw std::runtime_error("the account's peer did not end cleanly");
    }
    if (bed) bed->seed_dht_state(profile.application_folder());
    QSettings defaults(QString::fromStdString(profile.defaults()), QSettings::IniFormat);
    // The user's name, nickname and key as the first run leaves them; the peer kept them in
    // its own configuration folder.
    const QSettings made(QString::fromStdString(profile.data() + "/config/Tavlo/defaults.ini"), QSettings::IniFormat);
    for (const QString& name : made.allKeys()) defaults.setValue(name, made.value(name));
    defaults.setValue(QStringLiteral("com.velmora.tavlo.defaults.onboarding"), 1);
    defaults.sync();
    return key;
}

// Gives the program's main window the X server's keyboard, as a click on it would: each of
// the process's shown X windows in turn until the main window is the active one.
inline bool focus_main_window(const xvfb_server& x, const widget_remote& look, pid_t pid)
{
    const auto active = [&] {
        for (const auto& w : look.windows())
            if (w.name == "ApplicationWindow" && w.active) return true;
        return false;
    };
    std::istringstream ids(x.xdotool("search --onlyvisible --pid " + std::to_string(pid)));
    for (std::string id; std::getline(ids, id);) {
        x.xdotool("windowfocus " + id);
        if (eventually_true(active, 5s)) return true;
    }
    return false;
}

// The program on the display, its inspection socket in the profile.
struct shown_program {
    // Inside the bed's first core namespace, else inside `netns_name` when one is given. A
    // launch while the profile's last program still ends needs a socket name of its own: the
    // ending one removes its socket's file as it goes.
    shown_program(const program_profile& profile, const xvfb_server& x, const two_core_bed* bed = nullptr,
                  std::vector<std::string> extra = {}, const std::string& netns_name = {},
                  const std::string& socket_name = "inspect.socket")
        : look(profile.root + "/" + socket_name)
    {
        extra.push_back("DISPLAY=" + x.display());
        extra.push_back("QT_QPA_PLATFORM=xcb");
        extra.push_back("TAVLO_INSPECT_SOCKET=" + profile.root + "/" + socket_name);
        if (bed) extra.push_back("TAVLO_DHT_ROUTERS=" + bed->routers());
        process = std::make_unique<program_process>(profile, std::vector<std::string>{}, extra,
                                                    bed ? bed->core_namespace(0).name() : netns_name);
    }

    // Waits for the main window and the inspection socket.
    bool main_window_shown(std::chrono::milliseconds deadline = 40s)
    {
        return process->wait_for_line("window shown: ApplicationWindow", deadline) &&
               eventually_true([&] { return look.window_shown("ApplicationWindow"); }, 10s);
    }

    std::string last_words() const { return process->last_words(); }

    widget_remote look;
    std::unique_ptr<program_process> process;
};

// Rows of a table by cell kind: each shown cell's objectName and row.
inline std::vector<std::pair<int, std::string>> cells(const widget_remote& look, const std::string& table,
                                                     const std::vector<std::string>& kinds)
{
    std::vector<std::pair<int, std::string>> out;
    for (const auto& w : look.widgets(table))
        for (const auto& kind : kinds)
            if (w.name == kind) out.emplace_back(w.row, kind);
    return out;
}

// The text of the named label inside the cell of a row.
inline std::string text_in_row(const widget_remote& look, const std::string& table, int row, const std::string& label)
{
    for (const auto& w : look.widgets(table))
        if (w.row == row && w.name == label) return w.text;
    return {};
}

}  // namespace tavlo::test

namespace tavlo::test {

struct program_and_peer;

// How a program_and_peer starts.
struct peer_setup {
    // Each the other's accepted contact from the start.
    bool contacts = true;
    // An invitation mailbox for both (in the program's namespace, bridged to Bob's).
    bool mailbox = false;
    // Further "NAME=value" settings of the program.
    std::vector<std::string> environment;
    // Runs before the program starts (servers of the test's); it may add to the program's
    // environment through program_environment.
    std::function<void(program_and_peer&)> before_start;
};

// The program (core 0 of the bed, user "Me") and the other user Bob (a peerbot on core 1)
// on a display of their own.
struct program_and_peer {
    explicit program_and_peer(peer_setup setup = {}) : bed(12)
    {
        auto options = bed_peerbot_options(bed, 1);
        std::vector<std::string> environment = setup.environment;
        environment.push_back("TZ=UTC");
        if (setup.mailbox) {
            mailbox = bed.core_namespace(0).run([] { return std::make_unique<invitation_test_server>(); });
            bridge = std::make_unique<loopback_bridge>(bed.core_namespace(1), bed.core_namespace(0), mailbox->http().port());
            options.extra = {"--registration-url", mailbox->base_url(), "--ca-file", tls_fixture_path("ca.pem")};
            environment.push_back("TAVLO_REGISTRATION_URL=" + mailbox->base_url());
            environment.push_back("TAVLO_CA_FILE=" + tls_fixture_path("ca.pem"));
        }
        bob = std::make_unique<peerbot>(&bed.core_namespace(1), options);
        bob_key = bob->create("Bob");
        bob->start();
        if (bob->register_user() != 200) throw std::runtime_error("Bob did not register: " + bob->last_words());
        profile.root = dir.str();
        my_key = make_user(profile, setup.contacts ? std::vector<std::string>{bob_key} : std::vector<std::string>{}, &bed);
        if (setup.contacts) befriend();
        if (setup.before_start) setup.before_start(*this);
        environment.insert(environment.end(), program_environment.begin(), program_environment.end());
        program = std::make_unique<shown_program>(profile, x, &bed, environment);
    }

    // Bob keeps the program's user as his contact and keeps his presence fresh.
    void befriend()
    {
        const std::size_t before = bob->event_count();
        bob->command("contact " + my_key);
        if (!bob->wait_for("contact " + my_key, 30s, before)) throw std::runtime_error("Bob kept no contact: " + bob->last_words());
        bob->command("keepalive 3000");
    }

    // Both sides see each other online: Bob's row is in the program's online section.
    bool met(std::chrono::milliseconds deadline = 120s)
    {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < end) {
            bob->subscribe(my_key);
            if (eventually_true(
                    [&] {
                        return !cells(program->look, "contactListTableView", {"ContactOnlineCell"}).empty() &&
                               !bob->events("presence " + my_key + " open").empty();
                    },
                    10s))
                return true;
        }
        return false;
    }

    std::string last_words() const { return program->last_words() + "\nBob:\n" + bob->last_words(); }

    two_core_bed bed;
    xvfb_server x;
    temp_dir dir;
    program_profile profile;
    std::unique_ptr<invitation_test_server> mailbox;
    std::unique_ptr<loopback_bridge> bridge;
    std::unique_ptr<peerbot> bob;
    std::string bob_key, my_key;
    std::vector<std::string> program_environment;
    std::unique_ptr<shown_program> program;
};

// The row of the first shown cell of one of the kinds; -1 when none shows.
inline int row_of(const widget_remote& look, const std::string& table, const std::vector<std::string>& kinds)
{
    const auto found = cells(look, table, kinds);
    return found.empty() ? -1 : found.front().first;
}

}  // namespace tavlo::test
