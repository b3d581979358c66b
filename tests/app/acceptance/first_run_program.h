#pragma once

// The real program's first run against servers of the test's own on loopback: the
// registration server that keeps the codes it "sends", and a statistics endpoint that records
// the onboarding states the core reports.

#include <QSettings>
#include <QString>
#include <QVariant>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/acceptance/ui_program.h"
#include "core/foundation/hex.h"
#include "support/https/registration_test_server.h"
#include "support/https/tls_fixtures.h"
#include "support/plain_http_server.h"

namespace tavlo::test {

class first_run_servers {
public:
    first_run_servers()
        : statistics_([](const plain_request&) { return plain_reply{200, "{\"response_code\":200}"}; })
    {
    }

    registration_test_server& registration() { return registration_; }

    // The program's settings that send its registration and statistics requests here.
    std::vector<std::string> environment() const
    {
        const auto key = registration_test_server::signing_public_key();
        return {"TAVLO_REGISTRATION_URL=" + registration_.base_url(),
                "TAVLO_CA_FILE=" + tls_fixture_path("ca.pem"),
                "TAVLO_SIGNING_KEY=" + hex_encode(key.data(), key.size()),
                "TAVLO_STATS_URL=" + statistics_.base_url(),
                "TAVLO_STATISTICS=1",
                "TZ=UTC"};
    }

    // The onboarding states the first statistics endpoint received, in order.
    std::vector<int> onboarding_states() const
    {
        std::vector<int> out;
        for (const auto& request : statistics_.requests()) {
            if (request.target != "/?i=1338") continue;
            const std::string member = "\"OnBoardingState\":";
            const auto at = request.body.find(member);
            out.push_back(at == std::string::npos ? -1 : std::atoi(request.body.c_str() + at + member.size()));
        }
        return out;
    }

    void forget_states() { statistics_.clear_records(); }

private:
    registration_test_server registration_;
    plain_http_server statistics_;
};

inline std::string text_of(const std::vector<int>& states)
{
    std::string out;
    for (const int s : states) out += (out.empty() ? "" : " ") + std::to_string(s);
    return out;
}

// A value of the program's user defaults as the file holds it now.
inline QVariant stored_default(const program_profile& profile, const char* key)
{
    const QSettings defaults(QString::fromStdString(profile.defaults()), QSettings::IniFormat);
    return defaults.value(QString::fromLatin1(key));
}

// The key of the profile's account, read by a peer on its folder (the program not running).
inline std::string account_key(const program_profile& profile)
{
    peerbot_options options;
    options.dir = profile.data();
    peerbot bot(nullptr, options);
    bot.command("key");
    const auto line = bot.wait_for("key ", 30s);
    bot.quit();
    return line ? line->substr(4) : std::string();
}

// The onboarding pane (by class name) shows in the first-run window.
inline bool pane_shown(const widget_remote& look, const std::string& pane)
{
    for (const auto& w : look.named(pane))
        if (w.window == "SplashWindow") return true;
    return false;
}

// The widget NAME of the shown pane; nullopt while it does not show.
inline std::optional<shown_widget> in_pane(const widget_remote& look, const std::string& pane, const std::string& name)
{
    const auto found = look.named(name, pane);
    if (found.empty()) return std::nullopt;
    return found.front();
}

// Presses a button of the pane once it shows and takes clicks.
inline bool press_in_pane(const widget_remote& look, const std::string& pane, const std::string& button,
                          std::chrono::milliseconds deadline = 20s)
{
    return eventually_true(
               [&] {
                   const auto shown = in_pane(look, pane, button);
                   return shown && shown->enabled;
               },
               deadline) &&
           look.act("click " + pane + "/" + button);
}

}  // namespace tavlo::test
