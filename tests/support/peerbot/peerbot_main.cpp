// The headless peer program; peerbot.h says what it takes and prints.
#include <QCoreApplication>
#include <QDir>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Foundation/dispatch_queue.h"
#include "Core/sip_client_service.h"
#include "core/foundation/core_config.h"
#include "core/foundation/log.h"
#include "support/peerbot/peerbot.h"

namespace {

int usage()
{
    std::fprintf(stderr,
                 "usage: tavlo-peerbot --dir DIR [--sip-port PORT] [--agent-port PORT] [--rtp-port PORT]\n"
                 "       [--all-addresses] [--routers HOST:PORT,...] [--registration-url URL] [--picture-url URL]\n"
                 "       [--stats-url URL] [--ca-file PEM] [--signing-key HEX] [--relay-host HOST] [--turn-host HOST]\n"
                 "       [--microphone WAV] [--speaker WAV]\n");
    // Bad arguments end the program with status 2, the same status as a configuration error.
    return 2;
}

// Rejects empty text, trailing characters and values outside 0 to 65535; "0" passes, "80x" and
// "70000" fail.
bool parsePort(const std::string& text, int& port)
{
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value < 0 || value > 65535) return false;
    port = static_cast<int>(value);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string dir;
    // Defaults: the core's SIP port 7013, the agent port 0 and the RTP port 4001.
    int sipPort = 7013, agentPort = 0, rtpPort = 4001;
    // The core stays on loopback unless --all-addresses clears this.
    bool runLocally = true;
    // What the core reaches, all on loopback or off unless an option says otherwise.
    std::map<std::string, std::string> environment{
        {"TAVLO_DHT_ROUTERS", ""},
        {"TAVLO_RELAY_HOST", ""},
        {"TAVLO_TURN_HOST", ""},
        {"TAVLO_REGISTRATION_URL", "https://127.0.0.1:9/"},
        {"TAVLO_PICTURE_URL", "https://127.0.0.1:9/"},
        {"TAVLO_STATS_URL", "https://127.0.0.1:9/"},
        {"TAVLO_PORT_MAPPING", "0"},
        {"TAVLO_STATISTICS", "0"},
        {"TAVLO_CRASH_HANDLER", "0"},
        {"TAVLO_KEY_STORE", "file"},
        {"TAVLO_SOUND_DEVICE", "null"},
    };
    // Each of these options sets one environment variable to its value.
    const std::map<std::string, std::string> valueOptions{
        {"--routers", "TAVLO_DHT_ROUTERS"},          {"--registration-url", "TAVLO_REGISTRATION_URL"},
        {"--picture-url", "TAVLO_PICTURE_URL"},      {"--stats-url", "TAVLO_STATS_URL"},
        {"--ca-file", "TAVLO_CA_FILE"},              {"--signing-key", "TAVLO_SIGNING_KEY"},
        {"--relay-host", "TAVLO_RELAY_HOST"},        {"--turn-host", "TAVLO_TURN_HOST"},
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& option = args[i];
        // Every option except --all-addresses needs a following word, so a value option given last
        // is a usage error.
        const bool hasValue = i + 1 < args.size();
        if (option == "--all-addresses") {
            runLocally = false;
        } else if (!hasValue) {
            return usage();
        } else if (option == "--dir") {
            dir = args[++i];
        } else if (option == "--sip-port") {
            if (!parsePort(args[++i], sipPort)) return usage();
        } else if (option == "--agent-port") {
            if (!parsePort(args[++i], agentPort)) return usage();
        } else if (option == "--rtp-port") {
            if (!parsePort(args[++i], rtpPort)) return usage();
        } else if (option == "--microphone" || option == "--speaker") {
            // Either WAV option switches the sound device from null to wav.
            environment["TAVLO_SOUND_DEVICE"] = "wav";
            environment[option == "--microphone" ? "TAVLO_SOUND_INPUT_WAV" : "TAVLO_SOUND_OUTPUT_WAV"] = args[++i];
        } else if (const auto it = valueOptions.find(option); it != valueOptions.end()) {
            environment[it->second] = args[++i];
        } else {
            return usage();
        }
    }
    if (dir.empty()) return usage();
    // The path is made absolute so that the XDG variables do not depend on the working directory.
    const std::string absolute = QDir(QString::fromStdString(dir)).absolutePath().toStdString();
    environment["XDG_DATA_HOME"] = absolute;
    environment["XDG_CONFIG_HOME"] = absolute + "/config";
    // Overwriting replaces values inherited from the caller's environment, and everything is set
    // before the core's configuration is read from it.
    for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
    try {
        set_core_config(core_config_from_environment());
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "tavlo-peerbot: %s\n", e.what());
        return 2;
    }

    QCoreApplication app(argc, argv);
    SIPClientServiceOptions options;
    options.communicatorPort = sipPort;
    options.runLocally = runLocally;
    // --agent-port goes to the service's sipPort, while --sip-port goes to communicatorPort.
    options.sipPort = static_cast<std::uint16_t>(agentPort);
    options.rtpPort = static_cast<std::uint16_t>(rtpPort);
    // The service options are set before the Peerbot is made.
    SIPClientService::sharedService()->setOptions(options);
    Peerbot bot;
    bot.onQuit = [] { QCoreApplication::exit(0); };

    // Commands are read on a thread of their own and run on the main thread, in order; the
    // end of input quits. The thread is left blocked in its read when the program ends.
    std::thread([&bot] {
        std::string line;
        while (std::getline(std::cin, line)) {
            const QString command = QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
            // runOnMain queues each command on the main thread in reading order; bot is captured
            // by reference and lives until _Exit.
            runOnMain([&bot, command] { bot.execute(command); });
        }
        // End of input runs as a "quit" command.
        runOnMain([&bot] { bot.execute(QStringLiteral("quit")); });
    }).detach();
    // Commands read before the event loop starts wait in the queue until app.exec runs them.
    Peerbot::print(QStringLiteral("ready"));
    const int status = app.exec();
    // std::_Exit does not flush stdio buffers, so the log and standard output are flushed first.
    log_flush();
    std::fflush(stdout);
    // The services are process-wide and never released, as in the application; their threads
    // are left to the end of the process.
    std::_Exit(status);
}
