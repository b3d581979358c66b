// The preference panes of the real program on an X server of the test's own: every sound
// chosen in the notification pane is stored and heard on a sound server of the test's, the
// account codes read back with a barcode scanner, deleting the history empties the store and
// the transcript, and the notification preferences change what a notification server on a
// bus of the test's receives from a message of a peer on the namespace test bed.
#include <gtest/gtest.h>

#include <sodium.h>

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/acceptance/sound_likeness.h"
#include "app/acceptance/ui_program.h"
#include "app/support/app_wait.h"
#include "app/support/private_pulse_audio.h"
#include "support/netns.h"
#include "support/notifications/fake_notification_server.h"
#include "support/notifications/private_session_bus.h"

namespace {

using namespace std::chrono_literals;
using tavlo::test::cells;
using tavlo::test::eventually_true;
using tavlo::test::kMessageSounds;
using tavlo::test::kRingtones;
using tavlo::test::peer_setup;
using tavlo::test::program_and_peer;
using tavlo::test::program_profile;
using tavlo::test::recorded_notice;
using tavlo::test::row_of;
using tavlo::test::shown_program;
using tavlo::test::store_file;
using tavlo::test::stored_message;
using tavlo::test::text_in_row;
using tavlo::test::widget_remote;
using tavlo::test::xvfb_server;

const std::string kList = "PreferencesListViewController/tableView";
const std::string kContacts = "contactListTableView";
const std::string kTranscript = "conversationSplitViewPane/tableView";

// The panes in the order of the preferences list.
const std::vector<std::string> kPanes{"PreferencesNicknameViewController",       "PreferencesContactInformationViewController",
                                      "PreferencesImportContactsViewController", "PreferencesNotificationsViewController",
                                      "PreferencesMoveAccountViewController",    "PreferencesBeAddedViewController",
                                      "PreferencesDeleteHistoryViewController",  "PreferencesAboutViewController"};

// Shows the preferences (when they do not show yet) and there the pane.
bool open_pane(const widget_remote& look, const std::string& pane)
{
    if (look.named("PreferencesListViewController").empty() && !look.act("click preferencesButton")) return false;
    std::vector<int> rows;
    if (!eventually_true(
            [&] {
                rows.clear();
                for (const auto& [row, kind] : cells(look, kList, {"PreferencesListCell"})) rows.push_back(row);
                return rows.size() == kPanes.size();
            },
            10s))
        return false;
    std::sort(rows.begin(), rows.end());
    const auto at = std::find(kPanes.begin(), kPanes.end(), pane) - kPanes.begin();
    return look.act("clickrow " + kList + " " + std::to_string(rows.at(static_cast<std::size_t>(at)))) &&
           eventually_true([&] { return !look.named(pane).empty(); }, 10s);
}

// A value of the program's user defaults as the file holds it now; empty when absent.
std::string stored_default(const program_profile& profile, const std::string& name)
{
    std::ifstream in(profile.defaults());
    const std::string key = "com.velmora.tavlo.defaults." + name + "=";
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0) {
            std::string value = line.substr(key.size());
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            return value;
        }
    return {};
}

// The user's country as the first run leaves it (the account code carries its calling code).
void store_country(const program_profile& profile)
{
    QSettings defaults(QString::fromStdString(profile.defaults()), QSettings::IniFormat);
    defaults.setValue(QStringLiteral("com.velmora.tavlo.defaults.country"),
                      QStringLiteral("{\"code\":\"351\",\"flag\":\"pt\",\"name\":\"Portugal\"}"));
    defaults.sync();
}

// ---- sounds ----

using tavlo::test::samples_of;
using tavlo::test::sound_file;

constexpr int kBlock = 160;  // 10 ms at 16 kHz
// How long after its onset a sound played in pieces is heard in full at the latest.
constexpr std::size_t kLongestHearing = 2 * 16000;

// The start of the first loud 10 ms block; -1 when none is.
int onset(const std::vector<float>& heard)
{
    for (std::size_t block = 0; block + kBlock <= heard.size(); block += kBlock) {
        double sum = 0;
        for (std::size_t i = block; i < block + kBlock; ++i) sum += heard[i] * heard[i];
        if (std::sqrt(sum / kBlock) > 0.02) return static_cast<int>(block);
    }
    return -1;
}

struct heard_sound {
    std::string name;  // the sound of the list it matches best; empty when nothing played
    double likeness = -1;
    double chosen = -1;  // how well the chosen sound matches
    double other = -1;   // how well the best of the other sounds matches
};

// Picks the sound in the pop-up list and names what the sink then played.
heard_sound choose_and_listen(const widget_remote& look, tavlo::test::private_pulse_audio& sink, const std::string& popup,
                              const std::string& name, const std::vector<std::string>& list)
{
    const qint64 from = sink.recordedBytes();
    if (!look.act("choose " + popup + " " + name)) return {};
    std::vector<float> heard;
    if (!eventually_true(
            [&] {
                heard = samples_of(sink.recorded(from, sink.recordedBytes()));
                const int start = onset(heard);
                // Played in pieces under load, a sample takes longer to be heard.
                return start >= 0 && (tavlo::test::heard_length(heard) >= tavlo::test::kComparedLength ||
                                      heard.size() >= static_cast<std::size_t>(start) + kLongestHearing);
            },
            10s))
        return {};
    heard_sound best;
    for (const auto& candidate : list) {
        const double value = tavlo::test::sound_likeness(heard, sound_file(candidate));
        if (candidate == name)
            best.chosen = value;
        else
            best.other = std::max(best.other, value);
        if (value > best.likeness) {
            best.name = candidate;
            best.likeness = value;
        }
    }
    return best;
}

// Waits until the sink plays nothing for a stretch longer than any pause inside a sound. A
// stretch the recorder wrote nothing in (-1) says nothing: under load it can fall behind.
bool quiet(tavlo::test::private_pulse_audio& sink, std::chrono::milliseconds stretch)
{
    return eventually_true(
        [&] {
            const double level = sink.levelDuring(stretch);
            return level >= 0 && level < 0.005;
        },
        15s);
}

TEST(ui_preferences, each_sound_chosen_is_stored_and_its_sample_plays)
{
    tavlo::test::private_pulse_audio sink;
    if (!sink.running()) GTEST_SKIP() << sink.problem().toStdString();
    ASSERT_TRUE(sink.startRecording());
    for (const auto& list : {kMessageSounds, kRingtones})
        for (const auto& name : list)
            ASSERT_GE(sound_file(name).size(), static_cast<std::size_t>(tavlo::test::kComparedLength)) << name;

    xvfb_server x;
    tavlo::test::temp_dir dir;
    program_profile profile{dir.str()};
    tavlo::test::make_user(profile);
    shown_program program(profile, x, nullptr, {"PULSE_SERVER=" + sink.server().toStdString()});
    auto& look = program.look;
    ASSERT_TRUE(program.main_window_shown()) << program.last_words();
    ASSERT_TRUE(open_pane(look, "PreferencesNotificationsViewController")) << program.last_words();
    ASSERT_TRUE(quiet(sink, 300ms)) << "nothing plays while the pane opens";

    struct pick {
        std::string popup, setting;
        const std::vector<std::string>& names;
        std::chrono::milliseconds pause;  // longer than the longest silence inside one sound
    };
    const std::vector<pick> picks{{"messageSoundPopUpButton", "messageSound", kMessageSounds, 300ms},
                                  {"ringtonePopUpButton", "ringtoneSound", kRingtones, 1000ms}};
    for (const auto& p : picks)
        for (const auto& name : p.names) {
            SCOPED_TRACE(name);
            const heard_sound heard = choose_and_listen(look, sink, p.popup, name, p.names);
            // Heard under load, a sample matched itself at 0.91 or more, and every other sound
            // of its list at least 0.18 less (those that differ only in how fast they fade).
            EXPECT_GT(heard.chosen, 0.7) << "best " << heard.name << " " << heard.likeness << "\n" << program.last_words();
            EXPECT_LT(heard.other, heard.chosen - 0.1) << "best " << heard.name << " " << heard.likeness;
            EXPECT_TRUE(eventually_true([&] { return stored_default(profile, p.setting) == name; }, 10s))
                << stored_default(profile, p.setting);
            ASSERT_TRUE(quiet(sink, p.pause)) << "the sample ends";
        }
    // Both choices kept side by side.
    EXPECT_EQ(stored_default(profile, "messageSound"), kMessageSounds.back());
    EXPECT_EQ(stored_default(profile, "ringtoneSound"), kRingtones.back());

    // The message-sound switch is stored too and plays nothing.
    const qint64 from = sink.recordedBytes();
    ASSERT_TRUE(look.act("click PreferencesNotificationsViewController/playSoundsButton"));
    EXPECT_TRUE(eventually_true([&] { return stored_default(profile, "playMessageSounds") == "true"; }, 10s))
        << stored_default(profile, "playMessageSounds");
    tavlo::test::spin_for(500ms);
    EXPECT_EQ(onset(samples_of(sink.recorded(from, sink.recordedBytes()))), -1);
}

// ---- account codes and history ----

// The bytes of a QR code in an image, as a scanner reads them; nullopt when it finds none.
std::optional<std::string> scanned(const std::string& png)
{
    const std::string command = "zbarimg --quiet --raw --nodbus -Sbinary '" + png + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    char buffer[512];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    const int status = ::pclose(pipe);
    if (status != 0 || out.empty()) return std::nullopt;
    return out;
}

std::string key_bytes(const std::string& hex)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

void wipe(std::string& secret)
{
    sodium_memzero(secret.data(), secret.size());
    secret.clear();
}

int transcript_messages(const widget_remote& look)
{
    return static_cast<int>(cells(look, kTranscript, {"ReceivedMessageCell", "SentMessageCell"}).size());
}

TEST(ui_preferences, the_account_codes_scan_to_their_payloads_and_deleting_the_history_empties_the_store)
{
    ASSERT_EQ(::sodium_init() >= 0, true);
    xvfb_server x;
    tavlo::test::temp_dir dir;
    program_profile profile{dir.str()};
    const std::string ann(64, 'a');
    const std::string me = tavlo::test::make_user(profile, {ann});
    store_country(profile);
    {
        store_file store(profile.store(), true);
        ASSERT_TRUE(store.open());
        ASSERT_TRUE(store.run("UPDATE Contact SET nickname = 'Ann' WHERE publicKey = '" + ann + "'"));
        std::vector<stored_message> rows;
        for (int i = 0; i < 6; ++i) {
            stored_message m;
            m.id = "30000000-0000-4000-8000-00000000000" + std::to_string(i);
            m.text = "message " + std::to_string(i);
            m.from = i % 2 ? me : ann;
            m.to = i % 2 ? ann : me;
            m.timestamp = 1700000000000LL + i * 1000LL;
            rows.push_back(m);
        }
        ASSERT_TRUE(tavlo::test::insert_messages(store, ann, rows));
    }
    shown_program program(profile, x);
    auto& look = program.look;
    ASSERT_TRUE(program.main_window_shown()) << program.last_words();
    const std::string code = profile.root + "/code.png";

    // Be added: the key's bytes, the nickname's length and the nickname, and the same as text.
    ASSERT_TRUE(open_pane(look, "PreferencesBeAddedViewController")) << program.last_words();
    const auto label = look.named("publicKeyLabel", "PreferencesBeAddedViewController");
    ASSERT_EQ(label.size(), 1u);
    EXPECT_EQ(label.front().text, me + ",Me");
    ASSERT_TRUE(look.act("grab PreferencesBeAddedViewController/qrCodeContainer " + code));
    const auto be_added = scanned(code);
    ASSERT_TRUE(be_added.has_value()) << "no code found in the be-added pane";
    EXPECT_EQ(*be_added, key_bytes(me) + std::string(1, '\x02') + "Me");
    EXPECT_EQ(be_added->size(), 35u);

    // Move account: nothing to scan before the reveal, nor after its warning is cancelled.
    const std::string move = "PreferencesMoveAccountViewController";
    ASSERT_TRUE(open_pane(look, move)) << program.last_words();
    EXPECT_TRUE(look.named("qrCodeImage", move).empty());
    EXPECT_FALSE(look.named("warningLabel", move).at(0).text.empty());
    ASSERT_TRUE(look.act("grab " + move + "/qrCodeContainer " + code));
    EXPECT_FALSE(scanned(code).has_value());
    ASSERT_TRUE(look.act("click " + move + "/revealButton"));
    ASSERT_TRUE(eventually_true([&] { return look.window_shown("alert"); }, 5s));
    ASSERT_TRUE(look.act("click alertButton1"));
    ASSERT_TRUE(eventually_true([&] { return !look.window_shown("alert"); }, 5s));
    EXPECT_TRUE(look.named("qrCodeImage", move).empty()) << "cancelled";

    // Revealed: the calling code, the nickname and the exported account, whose secret key is
    // the one of the user's public key.
    ASSERT_TRUE(look.act("click " + move + "/revealButton"));
    ASSERT_TRUE(eventually_true([&] { return look.window_shown("alert"); }, 5s));
    ASSERT_TRUE(look.act("click alertButton0"));
    ASSERT_TRUE(eventually_true([&] { return !look.named("qrCodeImage", move).empty(); }, 10s)) << program.last_words();
    ASSERT_TRUE(look.act("grab " + move + "/qrCodeContainer " + code));
    std::optional<std::string> account = scanned(code);
    std::remove(code.c_str());
    ASSERT_TRUE(account.has_value()) << "no code found after the reveal";
    // 2 bytes of calling code, the nickname's length and bytes, 32 bytes of secret key and a
    // count of no identities.
    EXPECT_EQ(account->size(), 2u + 1u + 2u + 32u + 1u);
    if (account->size() == 38u) {
        EXPECT_EQ(account->substr(0, 5), std::string("\x01\x5f\x02Me", 5)) << "351 big-endian, then the nickname";
        EXPECT_EQ(account->back(), '\0');
        unsigned char derived[crypto_scalarmult_BYTES];
        ASSERT_EQ(crypto_scalarmult_base(derived, reinterpret_cast<const unsigned char*>(account->data() + 5)), 0);
        // Compared without printing either key.
        const bool same = std::string(reinterpret_cast<const char*>(derived), sizeof derived) == key_bytes(me);
        EXPECT_TRUE(same) << "the code holds the secret key of another public key";
        sodium_memzero(derived, sizeof derived);
    }
    wipe(*account);

    // Leaving the pane forgets the code.
    ASSERT_TRUE(open_pane(look, "PreferencesAboutViewController"));
    ASSERT_TRUE(open_pane(look, move));
    EXPECT_TRUE(look.named("qrCodeImage", move).empty());
    EXPECT_EQ(look.named("revealButton", move).size(), 1u);
    ASSERT_TRUE(look.act("grab " + move + "/qrCodeContainer " + code));
    EXPECT_FALSE(scanned(code).has_value());

    // Delete history: Ann's conversation shows its messages until the confirmed deletion.
    ASSERT_TRUE(look.act("click contactsButton"));
    int row = -1;
    ASSERT_TRUE(eventually_true([&] { return (row = row_of(look, kContacts, {"ContactOnlineCell", "ContactOfflineCell"})) >= 0; }, 20s));
    ASSERT_TRUE(look.act("clickrow " + kContacts + " " + std::to_string(row)));
    ASSERT_TRUE(eventually_true([&] { return transcript_messages(look) == 6; }, 15s)) << transcript_messages(look);

    const std::string remove = "PreferencesDeleteHistoryViewController";
    store_file store(profile.store());
    ASSERT_TRUE(open_pane(look, remove));
    // The question's first button is Cancel (the default), the second the deletion.
    ASSERT_TRUE(look.act("click " + remove + "/deleteHistoryButton"));
    ASSERT_TRUE(eventually_true([&] { return look.window_shown("alert"); }, 5s));
    ASSERT_TRUE(look.act("click alertButton0"));
    ASSERT_TRUE(eventually_true([&] { return !look.window_shown("alert"); }, 5s));
    EXPECT_EQ(store.value("SELECT count(*) FROM Message"), "6") << "cancelled";

    ASSERT_TRUE(look.act("click " + remove + "/deleteHistoryButton"));
    ASSERT_TRUE(eventually_true([&] { return look.window_shown("alert"); }, 5s));
    ASSERT_TRUE(look.act("click alertButton1"));
    EXPECT_TRUE(eventually_true([&] { return store.value("SELECT count(*) FROM Message") == "0"; }, 15s))
        << store.value("SELECT count(*) FROM Message") << " messages remain\n" << program.last_words();
    EXPECT_EQ(store.value("SELECT count(*) FROM Contact WHERE publicKey = ?", {ann}), "1") << "the contact stays";

    ASSERT_TRUE(look.act("click contactsButton"));
    ASSERT_TRUE(eventually_true([&] { return look.named("PreferencesListViewController").empty(); }, 10s));
    EXPECT_TRUE(eventually_true([&] { return transcript_messages(look) == 0; }, 10s)) << transcript_messages(look);
    EXPECT_EQ(transcript_messages(look), 0);
}

// ---- notices ----

// The program's window loses the focus to the root window: notices are delivered again.
bool leave_program(const xvfb_server& x, const widget_remote& look)
{
    const auto program_active = [&] {
        for (const auto& w : look.windows())
            if (w.active) return true;
        return false;
    };
    std::string root;
    const std::string command = "DISPLAY=" + x.display() + " xwininfo -root 2>/dev/null";
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) {
            const std::string line(buffer);
            const auto at = line.find("Window id: ");
            if (at != std::string::npos) root = line.substr(at + 11, line.find(' ', at + 11) - at - 11);
        }
        ::pclose(pipe);
    }
    if (root.empty()) return false;
    x.xdotool("windowfocus " + root);
    return eventually_true([&] { return !program_active(); }, 10s);
}

TEST(ui_preferences, the_message_sound_preferences_decide_the_sound_of_the_next_message_notice)
{
    TAVLO_REQUIRE_NETNS();
    tavlo::test::private_session_bus bus;
    ASSERT_TRUE(bus.failure().isEmpty()) << bus.failure().toStdString();
    tavlo::test::fake_notification_server server(bus.connect(QStringLiteral("server")));
    ASSERT_TRUE(server.start());
    peer_setup setup;
    setup.environment = {"DBUS_SESSION_BUS_ADDRESS=" + bus.address().toStdString()};
    program_and_peer both(setup);
    auto& look = both.program->look;
    ASSERT_TRUE(both.program->main_window_shown()) << both.last_words();
    ASSERT_TRUE(both.met()) << both.last_words();
    const std::string bob_name = text_in_row(look, kContacts, row_of(look, kContacts, {"ContactOnlineCell"}), "nameLabel");

    // A message while the program is not in front, and the notice it gives.
    const auto notice_for = [&](const std::string& text) -> std::optional<recorded_notice> {
        // A pop-up list closing hands the focus back to its window: leave only once it is gone.
        if (!eventually_true([&] { return look.windows().size() == 1; }, 10s)) {
            ADD_FAILURE() << "a pop-up stayed open before \"" << text << "\"";
            return std::nullopt;
        }
        // Qt keeps a closed pop-up as its focus window until its own window takes the focus
        // again, and counts itself active meanwhile: give the focus to the program first.
        const std::string ids = both.x.xdotool("search --onlyvisible --pid " + std::to_string(both.program->process->pid()));
        if (!ids.empty()) both.x.xdotool("windowfocus " + ids.substr(0, ids.find('\n')));
        eventually_true([&] {
            for (const auto& w : look.windows())
                if (w.active) return true;
            return false;
        }, 5s);
        if (!leave_program(both.x, look)) {
            ADD_FAILURE() << "the program kept the focus before \"" << text << "\"";
            return std::nullopt;
        }
        const std::size_t before = server.notices().size();
        const auto id = both.bob->send(both.my_key, text);
        if (!both.bob->wait_for("confirmed " + std::to_string(id) + " 200", 30s)) {
            ADD_FAILURE() << "\"" << text << "\" was not confirmed";
            return std::nullopt;
        }
        if (!tavlo::test::spin_until([&] { return server.notices().size() > before; }, 20s)) {
            std::string shown;
            for (const auto& w : look.windows()) shown += " " + w.name + (w.active ? "(active)" : "");
            tavlo::test::store_file store(both.profile.store());
            ADD_FAILURE() << "no notice for \"" << text << "\"; windows:" << shown << "; stored: "
                          << store.value("SELECT count(*) FROM Message WHERE data = ?", {text}) << "; notices: " << server.notices().size();
            return std::nullopt;
        }
        const auto notices = server.notices();
        EXPECT_EQ(notices.size(), before + 1) << "one notice a message";
        return notices.at(before);
    };
    const auto sound_of = [](const recorded_notice& notice) {
        return notice.hints.contains("sound-name") ? notice.hints.value("sound-name").toString().toStdString()
                                                   : std::string("(none)");
    };
    const auto silent = [](const recorded_notice& notice) { return notice.hints.value("suppress-sound").toBool(); };

    // Message sounds are off for a new user: a silent notice.
    const auto first = notice_for("first");
    ASSERT_TRUE(first.has_value()) << both.last_words();
    EXPECT_EQ(first->summary.toStdString(), bob_name);
    EXPECT_EQ(first->body.toStdString(), "first");
    EXPECT_EQ(first->hints.value("category").toString().toStdString(), "im.received");
    EXPECT_TRUE(first->actions.contains("default")) << "a click opens the conversation";
    EXPECT_EQ(sound_of(*first), "(none)");
    EXPECT_TRUE(silent(*first));

    // Switched on: the default message sound.
    const std::string pane = "PreferencesNotificationsViewController";
    ASSERT_TRUE(open_pane(look, pane)) << both.last_words();
    ASSERT_TRUE(look.act("click " + pane + "/playSoundsButton"));
    ASSERT_TRUE(eventually_true([&] { return stored_default(both.profile, "playMessageSounds") == "true"; }, 10s));
    const auto second = notice_for("second");
    ASSERT_TRUE(second.has_value()) << both.last_words();
    EXPECT_EQ(sound_of(*second), "Tavlo");
    EXPECT_FALSE(silent(*second));

    // Another sound chosen: that one.
    ASSERT_TRUE(look.act("choose " + pane + "/messageSoundPopUpButton Glass"));
    ASSERT_TRUE(eventually_true([&] { return stored_default(both.profile, "messageSound") == "Glass"; }, 10s));
    const auto third = notice_for("third");
    ASSERT_TRUE(third.has_value()) << both.last_words();
    EXPECT_EQ(sound_of(*third), "Glass");
    EXPECT_EQ(third->body.toStdString(), "third");

    // Switched off again: silent, the chosen sound kept for later.
    ASSERT_TRUE(look.act("click " + pane + "/playSoundsButton"));
    ASSERT_TRUE(eventually_true([&] { return stored_default(both.profile, "playMessageSounds") == "false"; }, 10s));
    const auto fourth = notice_for("fourth");
    ASSERT_TRUE(fourth.has_value()) << both.last_words();
    EXPECT_EQ(sound_of(*fourth), "(none)");
    EXPECT_TRUE(silent(*fourth));
    EXPECT_EQ(stored_default(both.profile, "messageSound"), "Glass");
}

}  // namespace
