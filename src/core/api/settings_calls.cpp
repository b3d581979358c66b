// The calls without a handle that only read or change settings.dat.
#include "core/api/libcommunicator.h"

#include "core/foundation/hex.h"
#include "core/foundation/log.h"
#include "core/server/statistics.h"
#include "core/settings/settings_file.h"

#include <boost/system/system_error.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace {

// Runs one settings piece of work; errors are logged under the call's own prefix.
template <typename Result, typename Work>
Result guarded(const char* prefix, Result on_failure, Work&& work)
{
    // A system_error logs its numeric code and message; any other std::exception logs its what()
    // text under the same prefix.
    try {
        return work();
    } catch (const boost::system::system_error& e) {
        log_error("%s: (%d) %s", prefix, e.code().value(), e.code().message().c_str());
    } catch (const std::exception& e) {
        log_error("%s: %s", prefix, e.what());
    }
    return on_failure;
}

bool valid_int_index(int index)
{
    // Indices are checked against the setting counts before any cast to the enum, so values such
    // as -1 or int_setting_count are refused without opening settings.dat.
    return index >= 0 && index < static_cast<int>(int_setting_count);
}

bool valid_string_index(int index)
{
    return index >= 0 && index < static_cast<int>(string_setting_count);
}

void refuse_index(int index)
{
    log_error("settings file error: no setting %d", index);
}

}  // namespace

std::vector<std::string> communicator_all_users()
{
    return guarded("settings file error", std::vector<std::string>(), [] {
        settings_file settings;
        return settings.user_names();
    });
}

int communicator_create_user(const std::string& name)
{
    return guarded("settings file error", static_cast<int>(communicator_failed), [&] {
        settings_file settings;
        // Each call gets a fresh copy because find_user and keys_for_user take the name by
        // reference and may change it. It is reset before the second call so that the create uses
        // the name exactly as given.
        std::string wanted = name;
        if (settings.find_user(wanted)) return static_cast<int>(communicator_already);
        wanted = name;
        // When no key pair results, nothing is committed and communicator_request_failed is
        // returned.
        if (!settings.keys_for_user(wanted, false)) return static_cast<int>(communicator_request_failed);
        settings.commit();
        return static_cast<int>(communicator_ok);
    });
}

int communicator_set_int_setting(int index, int value)
{
    if (!valid_int_index(index)) {
        refuse_index(index);
        return communicator_failed;
    }
    std::optional<stats_identity> onboarding;
    const int result = guarded("settings file error", static_cast<int>(communicator_failed), [&] {
        settings_file settings;
        settings.set_int(static_cast<int_setting>(index), value);
        settings.commit();
        // The stats identity is read only after commit succeeded, so a set or commit that throws
        // leaves onboarding empty and sends no event.
        if (index == static_cast<int>(int_setting::onboarding_state)) onboarding = read_stats_identity(settings);
        return static_cast<int>(communicator_ok);
    });
    // Sent once settings.dat is closed again, so its lock is not held across the request.
    // Whether it arrives does not change the answer.
    if (onboarding) {
        try {
            send_onboarding_event(value, *onboarding);
        } catch (const std::exception& e) {
            log_error("onboarding event error: %s", e.what());
        }
    }
    return result;
}

int communicator_set_string_setting(int index, const std::string& value)
{
    if (!valid_string_index(index)) {
        refuse_index(index);
        return communicator_failed;
    }
    return guarded("settings file error", static_cast<int>(communicator_failed), [&] {
        settings_file settings;
        settings.set_string(static_cast<string_setting>(index), value);
        settings.commit();
        return static_cast<int>(communicator_ok);
    });
}

int communicator_get_int_setting(int index)
{
    if (!valid_int_index(index)) {
        refuse_index(index);
        // communicator_failed doubles as the failure value here, so a stored int equal to it
        // cannot be told apart from an error.
        return communicator_failed;
    }
    return guarded("settings file error", static_cast<int>(communicator_failed), [&] {
        settings_file settings;
        return static_cast<int>(settings.get_int(static_cast<int_setting>(index)));
    });
}

std::string communicator_get_string_setting(int index)
{
    if (!valid_string_index(index)) {
        refuse_index(index);
        return "";
    }
    return guarded("settings file error", std::string(), [&] {
        settings_file settings;
        return settings.get_string(static_cast<string_setting>(index));
    });
}

std::string communicator_public_key_for_user(const std::string& user)
{
    return guarded("settings file error", std::string(), [&] {
        settings_file settings;
        std::string name = user;
        // An unknown user gives an empty string, the same answer as a caught error.
        const auto keys = settings.keys_for_user(name, true);
        if (!keys) return std::string();
        return hex_encode(keys->public_key.data(), keys->public_key.size());
    });
}

std::vector<std::string> communicator_user_identities(const std::string& user)
{
    return guarded("settings file error", std::vector<std::string>(), [&] {
        settings_file settings;
        std::string name = user;
        return settings.identity_names_for_user(name);
    });
}

communicator_bytes communicator_export_user(const std::string& user)
{
    // Wiped when replaced by the next export on this thread, or when the thread ends.
    thread_local secure_bytes exported;
    return guarded("export error", communicator_bytes{}, [&] {
        settings_file settings;
        exported = settings.export_user(user);
        if (exported.empty()) return communicator_bytes{};
        // The returned view points into the thread_local buffer, so it is valid only as long as
        // that buffer holds this export. An empty export returns an empty view.
        return communicator_bytes{exported.data(), exported.size()};
    });
}

int communicator_import_user(const std::string& encoded, const std::string& user)
{
    return guarded("import error", static_cast<int>(communicator_failed), [&] {
        settings_file settings;
        std::string name = user;
        const bool imported =
            settings.import_user(reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size(), name);
        // Commit runs only on success, so a failed import leaves settings.dat as it was. A refused
        // import reports communicator_reply_failure, while a thrown error reports
        // communicator_failed.
        if (imported) settings.commit();
        return static_cast<int>(imported ? communicator_ok : communicator_reply_failure);
    });
}
