#pragma once

// The real program's first run against servers of the test's own on loopback: the
// registration server that keeps the codes it "sends", and a statistics endpoint that records
// the onboarding states the core reports.

#include <xcb/xcb.h>

#include <QSettings>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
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

// From the first pane: create an account, stay unlisted and continue with the nickname; false
// as soon as a pane or button does not come.
inline bool continue_unlisted_as(const widget_remote& look, const std::string& nickname, std::chrono::milliseconds pane = 30s)
{
    const std::string name = "SplashNicknameViewController";
    return press_in_pane(look, "SplashViewController", "continueButton") &&
           press_in_pane(look, "SplashContactInformationViewController", "continueUnlistedButton", pane) &&
           press_in_pane(look, "SplashUnlistedAccountViewController", "continueButton", pane) &&
           eventually_true([&] { return pane_shown(look, name); }, pane) &&
           look.act("type " + name + "/nicknameTextField " + nickname) && press_in_pane(look, name, "continueButton");
}

// The display's top-level windows as a window manager sees them, and the close request its
// close button sends (a WM_DELETE_WINDOW client message).
class x_windows {
public:
    explicit x_windows(const xvfb_server& x) : connection_(xcb_connect(x.display().c_str(), nullptr), xcb_disconnect)
    {
        if (xcb_connection_has_error(connection_.get())) throw std::runtime_error("no connection to " + x.display());
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_.get())).data->root;
        protocols_ = atom("WM_PROTOCOLS");
        delete_window_ = atom("WM_DELETE_WINDOW");
        net_name_ = atom("_NET_WM_NAME");
    }

    struct top_level {
        xcb_window_t id = 0;
        bool mapped = false;
        // It lists WM_DELETE_WINDOW among its WM_PROTOCOLS: the client takes the request.
        bool takes_close = false;
    };

    // The top-level windows with this title, mapped or not.
    std::vector<top_level> titled(const std::string& title) const
    {
        std::vector<top_level> out;
        xcb_connection_t* c = connection_.get();
        std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root_), nullptr),
                                                                         std::free);
        if (!tree) return out;
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
            const xcb_window_t id = children[i];
            if (property_text(id, net_name_) != title && property_text(id, XCB_ATOM_WM_NAME) != title) continue;
            top_level w;
            w.id = id;
            std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> attributes(
                xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, id), nullptr), std::free);
            w.mapped = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> protocols(
                xcb_get_property_reply(c, xcb_get_property(c, 0, id, protocols_, XCB_ATOM_ATOM, 0, 32), nullptr), std::free);
            if (protocols && protocols->format == 32) {
                const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(protocols.get()));
                for (int k = 0; k < xcb_get_property_value_length(protocols.get()) / 4; ++k)
                    w.takes_close = w.takes_close || atoms[k] == delete_window_;
            }
            out.push_back(w);
        }
        return out;
    }

    // Sends the close request to the window, as a window manager's close button does.
    void request_close(xcb_window_t id) const
    {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = id;
        event.type = protocols_;
        event.data.data32[0] = delete_window_;
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(connection_.get(), 0, id, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        // The server drops requests it has not read yet when their sender disconnects: its
        // reply to a later request shows it has handled this one.
        std::free(xcb_get_input_focus_reply(connection_.get(), xcb_get_input_focus(connection_.get()), nullptr));
    }

private:
    xcb_atom_t atom(const char* name) const
    {
        xcb_connection_t* c = connection_.get();
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr), std::free);
        return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    }

    std::string property_text(xcb_window_t id, xcb_atom_t property) const
    {
        xcb_connection_t* c = connection_.get();
        std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
            xcb_get_property_reply(c, xcb_get_property(c, 0, id, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr), std::free);
        if (!reply || reply->format != 8) return {};
        return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                           static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
    }

    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection_;
    xcb_window_t root_ = 0;
    xcb_atom_t protocols_ = 0, delete_window_ = 0, net_name_ = 0;
};

// Presses the window manager's close button on the top-level window with this title: only
// once the window is mapped and takes WM_DELETE_WINDOW, as a window manager offers the button
// only then (a request sent earlier is the test's own fault, not the program's); false when no
// such window showed within the deadline.
inline bool close_as_window_manager(const xvfb_server& x, const std::string& title, std::chrono::milliseconds deadline = 20s)
{
    const x_windows windows(x);
    std::optional<xcb_window_t> target;
    eventually_true(
        [&] {
            for (const auto& w : windows.titled(title))
                if (w.mapped && w.takes_close) target = w.id;
            return target.has_value();
        },
        deadline);
    if (!target) return false;
    windows.request_close(*target);
    return true;
}

}  // namespace tavlo::test
