#pragma once

// The Google side of the real program's acceptance: the loopback Google servers on a thread
// of their own, a browser stand-in the program opens as the system's browser, and the user
// settings that point the program's Google import at both.

#include <sys/stat.h>

#include <QMetaObject>
#include <QObject>
#include <QSettings>
#include <QString>
#include <QThread>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "Core/Google/google_service_configuration.h"
#include "app/acceptance/ui_program.h"
#include "support/google/google_test_servers.h"
#include "support/https/tls_fixtures.h"

namespace tavlo::test {

// GoogleTestServers serve from the event loop of the thread that made them; the test's main
// thread waits on the program instead, so they get a thread with an event loop of its own.
// Everything that touches them goes through on().
class google_servers_thread {
public:
    google_servers_thread()
    {
        thread_.start();
        context_ = new QObject;
        context_->moveToThread(&thread_);
        on([this] { servers_ = std::make_unique<GoogleTestServers>(); });
    }
    ~google_servers_thread()
    {
        on([this] { servers_.reset(); });
        thread_.quit();
        thread_.wait();
        delete context_;
    }
    google_servers_thread(const google_servers_thread&) = delete;
    google_servers_thread& operator=(const google_servers_thread&) = delete;

    // Runs the function on the servers' thread and hands back its result.
    template <typename Function, typename Result = std::invoke_result_t<Function>>
    Result on(Function function)
    {
        if constexpr (std::is_void_v<Result>) {
            QMetaObject::invokeMethod(context_, function, Qt::BlockingQueuedConnection);
        } else {
            Result result{};
            QMetaObject::invokeMethod(context_, [&] { result = function(); }, Qt::BlockingQueuedConnection);
            return result;
        }
    }
    template <typename Function, typename Result = std::invoke_result_t<Function, GoogleTestServers&>>
    Result with_servers(Function function)
    {
        return on([this, &function] { return function(*servers_); });
    }

    // The user settings that point the program's Google import at these servers.
    std::map<std::string, std::string> settings()
    {
        return with_servers([](GoogleTestServers& g) {
            return std::map<std::string, std::string>{
                {GoogleClientIdentifierDefaultsKey, GoogleTestServers::clientIdentifier},
                {GoogleClientSecretDefaultsKey, GoogleTestServers::clientSecret},
                {GoogleAuthorizationURLDefaultsKey, g.authorizationUrl().toString().toStdString()},
                {GoogleTokenURLDefaultsKey, g.tokenUrl().toString().toStdString()},
                {GoogleAPIOriginDefaultsKey, g.apiOrigin().toString().toStdString()},
                {GoogleCertificateAuthoritiesFileDefaultsKey, tls_fixture_path("ca.pem")},
            };
        });
    }

private:
    QThread thread_;
    QObject* context_ = nullptr;
    std::unique_ptr<GoogleTestServers> servers_;
};

// Writes settings into the profile's defaults.ini (the program reads it at start).
inline void write_program_settings(const program_profile& profile, const std::map<std::string, std::string>& settings)
{
    profile.make_folders();
    QSettings defaults(QString::fromStdString(profile.defaults()), QSettings::IniFormat);
    for (const auto& [key, value] : settings) defaults.setValue(QString::fromStdString(key), QString::fromStdString(value));
    defaults.sync();
}

// The system's browser as the program finds it (xdg-open, first on its PATH): it loads the
// page it is given, trusting the test CA, and loads the page's redirect, which brings the
// sign-in's code back to the program's listener. Each step is a line of its log. Returns
// the folder to put first on the program's PATH.
inline std::string write_browser_stub(const std::string& root)
{
    const std::string bin = root + "/browser-bin";
    ::mkdir(bin.c_str(), 0700);
    const std::string log = root + "/browser.log";
    const std::string path = bin + "/xdg-open";
    {
        std::ofstream script(path);
        script << "#!/bin/sh\n"
                  "log='" << log << "'\n"
                  "echo \"open $1\" >> \"$log\"\n"
                  "back=$(curl -sS --noproxy '*' --max-time 20 --cacert '" << tls_fixture_path("ca.pem")
               << "' -o /dev/null -w '%{redirect_url}' \"$1\" 2>>\"$log\") || { echo failed >> \"$log\"; exit 1; }\n"
                  "case \"$back\" in http://127.0.0.1:*) ;; *) echo \"no redirect to the program: $back\" >> \"$log\"; exit 1;; esac\n"
                  "echo \"redirect $back\" >> \"$log\"\n"
                  "curl -sS --noproxy '*' --max-time 20 -o /dev/null \"$back\" 2>>\"$log\" && echo delivered >> \"$log\"\n";
    }
    ::chmod(path.c_str(), 0700);
    return bin;
}

// The browser stub's log lines.
inline std::vector<std::string> browser_log(const std::string& root)
{
    std::vector<std::string> lines;
    std::ifstream in(root + "/browser.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// One row of a friends or summons list as shown: the person's name and whether it is ticked.
struct friend_row {
    std::string name;
    bool ticked = false;
};

// The shown rows of a list of Google people, by row.
inline std::map<int, friend_row> friend_rows(const widget_remote& look, const std::string& table)
{
    std::map<int, friend_row> rows;
    for (const auto& w : look.widgets(table)) {
        if (w.row < 0) continue;
        if (w.name == "nameField") rows[w.row].name = w.text;
        if (w.name == "checkmarkIcon") rows[w.row].ticked = true;
    }
    return rows;
}

// The names of the shown rows, ticked ones with "+" before them, in row order.
inline std::vector<std::string> friend_names(const widget_remote& look, const std::string& table)
{
    std::vector<std::string> names;
    for (const auto& [row, shown] : friend_rows(look, table)) names.push_back((shown.ticked ? "+" : "") + shown.name);
    return names;
}

// The row showing that name; -1 when none does.
inline int friend_row_of(const widget_remote& look, const std::string& table, const std::string& name)
{
    for (const auto& [row, shown] : friend_rows(look, table))
        if (shown.name == name) return row;
    return -1;
}

}  // namespace tavlo::test
