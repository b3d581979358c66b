// tavlo-services-app --dir DIR [--routers HOST:PORT,...] [--rtp-port PORT]
//
// The application's services for the user of DIR, wired as the program's start-up wires them
// (services_stack.h), on the session bus of the environment and the null sound device.
// Commands, one per line on standard input:
//   create NICKNAME        make the user              -> key KEY
//   take NICKNAME          take the user made before  -> took
//   contact KEY NICKNAME   keep an accepted contact   -> contact KEY CODE
//   start                  the start-up chain         -> started
//   send KEY TEXT          send a message             -> stored ID STATUS   (once the store took it)
//   quit                   the termination            -> bye, then the program ends
// It prints "ready" first and "error ..." for anything it does not understand.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "Foundation/dispatch_queue.h"
#include "Core/conversations_manager.h"
#include "Models/contact_model.h"
#include "Models/message_model.h"
#include "core/foundation/log.h"
#include "services_stack.h"

namespace {

using tavlo::test::ServicesStack;

void print(const QString& line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

class Commands {
public:
    explicit Commands(ServicesStack& stack) : stack_(stack) {}

    void execute(const QString& line)
    {
        const QString name = line.section(QLatin1Char(' '), 0, 0);
        const QString first = line.section(QLatin1Char(' '), 1, 1);
        const QString rest = line.section(QLatin1Char(' '), 2);
        if (name == QLatin1String("create") && !first.isEmpty()) {
            ServicesStack::createUser(line.section(QLatin1Char(' '), 1),
                                      [](const QString& key) { print(QStringLiteral("key ") + key); });
        } else if (name == QLatin1String("take") && !first.isEmpty()) {
            ServicesStack::takeUser(line.section(QLatin1Char(' '), 1));
            print(QStringLiteral("took"));
        } else if (name == QLatin1String("contact") && !rest.isEmpty()) {
            ServicesStack::keepContact(first, rest, [first](const OptionalError& error) {
                print(QStringLiteral("contact %1 %2").arg(first).arg(error ? error->code : 0));
            });
        } else if (name == QLatin1String("start")) {
            stack_.start([] { print(QStringLiteral("started")); });
        } else if (name == QLatin1String("send") && !rest.isEmpty()) {
            const auto contact = ContactModel::findModelForPublicKey(first);
            if (!contact) return print(QStringLiteral("error no contact ") + first);
            ConversationsManager::sharedManager()->sendMessageString(rest, 0, contact, [](const MessageModelPtr& m) {
                if (!m) return print(QStringLiteral("error not stored"));
                print(QStringLiteral("stored %1 %2").arg(m->id()).arg(m->status()));
            });
        } else if (name == QLatin1String("quit")) {
            if (quitting_) return;
            quitting_ = true;
            stack_.stop([] {
                print(QStringLiteral("bye"));
                QCoreApplication::exit(0);
            });
        } else {
            print(QStringLiteral("error ") + line);
        }
    }

private:
    ServicesStack& stack_;
    bool quitting_ = false;
};

}  // namespace

int main(int argc, char** argv)
{
    std::string dir, routers;
    int rtpPort = 4001;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--dir")
            dir = argv[i + 1];
        else if (option == "--routers")
            routers = argv[i + 1];
        else if (option == "--rtp-port")
            rtpPort = std::atoi(argv[i + 1]);
    }
    if (dir.empty()) {
        std::fprintf(stderr, "usage: tavlo-services-app --dir DIR [--routers HOST:PORT,...] [--rtp-port PORT]\n");
        return 2;
    }
    tavlo::test::configureServicesEnvironment(dir, routers);

    QCoreApplication app(argc, argv);
    ServicesStack::Options options;
    options.sip.communicatorPort = 0;
    options.sip.rtpPort = static_cast<std::uint16_t>(rtpPort);
    ServicesStack stack(options);
    Commands commands(stack);

    // Commands are read on a thread of their own and run on the main thread, in order; the
    // end of input quits.
    std::thread([&commands] {
        std::string line;
        while (std::getline(std::cin, line)) {
            const QString command = QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
            runOnMain([&commands, command] { commands.execute(command); });
        }
        runOnMain([&commands] { commands.execute(QStringLiteral("quit")); });
    }).detach();
    print(QStringLiteral("ready"));
    const int status = app.exec();
    log_flush();
    std::fflush(stdout);
    // The services are process-wide and never released, as in the application.
    std::_Exit(status);
}
