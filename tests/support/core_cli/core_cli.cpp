// A command-line driver of the core interface, so that tests can run several users as
// separate processes. Servers, CA and signing key come from the environment
// (TAVLO_REGISTRATION_URL, TAVLO_CA_FILE, TAVLO_SIGNING_KEY, TAVLO_KEY_STORE).
//
//   tavlo_core_cli --dir DIR COMMAND [ARGS]
//
// Prints "result <code>" (or the value asked for) and then one line per result.
#include "core/api/libcommunicator.h"
#include "core/foundation/configuration_directory.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Writes the command summary to standard error and returns 2, so `main` exits with status 2
// whenever the arguments are malformed or the command is unknown.
int usage()
{
    std::fprintf(stderr,
                 "usage: tavlo_core_cli --dir DIR COMMAND [ARGS]\n"
                 "  users | create-user NAME | public-key USER | identities USER\n"
                 "  get-int INDEX | set-int INDEX VALUE | get-string INDEX | set-string INDEX TEXT\n"
                 "  sign-up IDENTITY | verify IDENTITY CODE [USER] | find IDENTITY...\n");
    return 2;
}

void print_lines(const std::vector<std::string>& lines)
{
    for (const auto& line : lines) std::printf("%s\n", line.c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    // The program name is dropped, so args[0] must be "--dir", args[1] the directory and args[2]
    // the command.
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 3 || args[0] != "--dir") return usage();
    // Set before any communicator call, so every call below works in that directory.
    set_configuration_directory(args[1]);
    const std::string command = args[2];
    const std::vector<std::string> rest(args.begin() + 3, args.end());
    // A known command given too few arguments fails its `need` test and falls through to `usage`;
    // for example, "verify ID" with no code exits with status 2.
    const auto need = [&](std::size_t n) { return rest.size() >= n; };

    if (command == "users") {
        print_lines(communicator_all_users());
    } else if (command == "create-user" && need(1)) {
        std::printf("result %d\n", communicator_create_user(rest[0]));
    } else if (command == "public-key" && need(1)) {
        std::printf("%s\n", communicator_public_key_for_user(rest[0]).c_str());
    } else if (command == "identities" && need(1)) {
        print_lines(communicator_user_identities(rest[0]));
    } else if (command == "get-int" && need(1)) {
        // `atoi` yields 0 for text that is not a number, so "get-int x" reads setting 0.
        std::printf("%d\n", communicator_get_int_setting(std::atoi(rest[0].c_str())));
    } else if (command == "set-int" && need(2)) {
        std::printf("result %d\n", communicator_set_int_setting(std::atoi(rest[0].c_str()), std::atoi(rest[1].c_str())));
    } else if (command == "get-string" && need(1)) {
        std::printf("%s\n", communicator_get_string_setting(std::atoi(rest[0].c_str())).c_str());
    } else if (command == "set-string" && need(2)) {
        std::printf("result %d\n", communicator_set_string_setting(std::atoi(rest[0].c_str()), rest[1]));
    } else if (command == "sign-up" && need(1)) {
        std::printf("result %d\n", communicator_sign_up(rest[0]));
    } else if (command == "verify" && need(2)) {
        std::string code = rest[1];
        std::vector<communicator_summoner> summoners;
        const int result =
            communicator_verify_identity(rest[0], code, summoners, need(3) ? rest[2] : std::string("default_user"));
        std::printf("result %d\n", result);
        // One line per summoner returned by verification, with its public key, nickname and
        // identity separated by spaces.
        for (const auto& s : summoners) {
            std::printf("%s %s %s\n", s.public_key.c_str(), s.nickname.c_str(), s.identity.c_str());
        }
    } else if (command == "find" && need(1)) {
        std::vector<std::string> found;
        // Every remaining argument is passed as an identity to look up; the result code is printed
        // before the found lines.
        std::printf("result %d\n", communicator_find_users(rest, found));
        print_lines(found);
    } else {
        return usage();
    }
    // Any command that ran exits 0 whatever its result code; that code appears only in the printed
    // output.
    return 0;
}
