#pragma once

// tavlo-peerbot: the whole application stack without windows (the chat core, the SIP user
// agent and the application's services over them) for one user, "default_user", scripted on
// standard input. Acceptance tests run it as the other user, inside a namespace of the
// namespace test bed.
//
//   tavlo-peerbot --dir DIR [--sip-port PORT] [--agent-port PORT] [--rtp-port PORT]
//                 [--all-addresses] [--routers HOST:PORT,...] [--registration-url URL]
//                 [--picture-url URL] [--stats-url URL] [--ca-file PEM] [--signing-key HEX]
//                 [--relay-host HOST] [--turn-host HOST] [--microphone WAV] [--speaker WAV]
//
// DIR is the data folder ($XDG_DATA_HOME): the core's files go to DIR/Tavlo, the user
// defaults to DIR/config. The core's SIP port defaults to 7013 (0: the system picks one);
// --all-addresses opens the core's external socket on every address instead of loopback.
// Nothing reaches outside by default: no routers, relay or TURN host, no port mapping,
// statistics or crash reports, every server URL on loopback; the options point them at the
// test's own servers. The settings key is kept in a file (TAVLO_KEY_STORE=file). Calls use
// the null sound device, or WAV files with --microphone (read, looping) and --speaker (written).
//
// Commands, one per line; text runs to the end of the line, with "\n", "\r" and "\\" for a
// line break, a carriage return and a backslash:
//   create NICKNAME        make the user (with its key) and keep the nickname
//   nickname NICKNAME      keep another nickname
//   key                    print the user's public key
//   start                  start the core, then the agent (the application's start)
//   stop                   stop the agent, then the core
//   register               REGISTER the user
//   subscribe KEY          subscribe to a contact's presence
//   send KEY TEXT          send a message; the program numbers messages from 1
//   whisper KEY TEXT SECONDS   send a whisper that lasts SECONDS
//   call KEY               place a call to a contact
//   answer ID | reject ID | hangup ID   answer or reject an incoming call, end a call
//   contact KEY            keep the contact accepted in the store and subscribe to it
//   keepalive MS           start the presence keep-alive, every MS milliseconds
//   invite KEY             send an invitation (the nickname is its message)
//   poll MS                poll for invitations, every MS milliseconds
//   contacts               list the stored contacts
//   quit                   stop what runs and end the program (so does the end of input)
//
// Events, one per line on standard output (texts escaped as above):
//   ready                          the program reads commands
//   created CODE                   the user was made (0) or not (the core's code; 3: exists)
//   key KEY                        the user's public key ("" when there is no user)
//   nickname NICKNAME
//   started                        the start completed
//   listening PORT                 the core started and listens on PORT
//   start failed CODE              the core did not start (its code); no agent was made
//   stopped MS                     the stop completed, MS milliseconds after the command
//   core stopping                  the core begins its shutdown (beside the agent's stop)
//   core stopped                   the core's shutdown ended
//   registered CODE                "kDidRegisterUser"
//   subscribed                     "kDidSubscribeToContact"
//   presence KEY STATUS            "kDidReceiveNotification", one line per contact
//   sending ID                     a send or whisper command was handed on with this id
//   confirmed ID CODE              "kDidSendMessageConfirmed"
//   message KEY ID TEXT            "kDidReceiveMessage" of a message from KEY
//   repeat KEY ID TEXT             a message or whisper this program already printed (the same
//                                  sender, Call-ID and id), which the application's store would
//                                  keep once: printed instead of a second "message" line
//   whisper KEY ID SECONDS TEXT    "kDidReceiveMessage" of a whisper
//   call incoming ID KEY | call ringing ID | call accepted ID | call rejected ID |
//   call started ID | call ended ID | call failed ID    the agent's call events
//   call placed ID                 a call command went out as call ID
//   call not placed CODE           it could not be placed (the service's error code)
//   error answer|reject|hangup CODE   the agent refused that operation
//   error TEXT                     a command was not understood
//   contact KEY CODE               a contact command was stored (0) or not
//   contact presence KEY 0|1       "kPresenceDidChangeForContacts", one line per contact
//   invited CODE                   an invitation went out (0) or not
//   invitation KEY NICKNAME        "kDidReceiveInvitations", one line per pending contact
//   listed KEY PENDING NICKNAME    one stored contact (PENDING 1 while its invitation waits)
//   contacts COUNT                 the end of a contacts listing
//   bye                            the program ends
//
// The command table (peerbot.cpp) is where later commands (calls, invitations) go: one row
// each, with its name, the number of words it needs and its handler.

#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Foundation/notification_center.h"

class PeerbotEvents;

// One command line taken apart: its words, and the text from a word to the end.
class PeerbotArguments {
public:
    explicit PeerbotArguments(const QString& line);
    const QString& name() const { return name_; }
    // Words after the command's name.
    int count() const { return static_cast<int>(words_.size()); }
    const QString& word(int i) const { return words_[static_cast<std::size_t>(i)]; }
    // The line from word i on, unescaped.
    QString textFrom(int i) const;
    // The line from word i on, without its last word, unescaped.
    QString textFromWithoutLast(int i) const;

private:
    QString line_;
    QString name_;
    std::vector<QString> words_;
    std::vector<int> starts_;
};

// The program: runs commands on the main thread and prints events from any thread.
class Peerbot {
public:
    struct Command {
        const char* name;
        int minimumWords;
        const char* usage;
        void (Peerbot::*run)(const PeerbotArguments&);
    };

    Peerbot();
    ~Peerbot();
    Peerbot(const Peerbot&) = delete;
    Peerbot& operator=(const Peerbot&) = delete;

    static const std::vector<Command>& commands();

    // Runs one line; the end of input comes as "quit".
    void execute(const QString& line);
    // Called once the program may end (after "quit" has stopped everything).
    std::function<void()> onQuit;

    // Prints one event line; safe from any thread.
    static void print(const QString& line);
    static QString escape(const QString& text);
    static QString unescape(const QString& text);

private:
    void create(const PeerbotArguments& a);
    void nickname(const PeerbotArguments& a);
    void key(const PeerbotArguments& a);
    void start(const PeerbotArguments& a);
    void stop(const PeerbotArguments& a);
    void registerUser(const PeerbotArguments& a);
    void subscribe(const PeerbotArguments& a);
    void send(const PeerbotArguments& a);
    void whisper(const PeerbotArguments& a);
    void call(const PeerbotArguments& a);
    void answer(const PeerbotArguments& a);
    void reject(const PeerbotArguments& a);
    void hangup(const PeerbotArguments& a);
    bool callID(const PeerbotArguments& a, const char* usage, std::int64_t& id);
    void quit(const PeerbotArguments& a);
    void contact(const PeerbotArguments& a);
    void keepAlive(const PeerbotArguments& a);
    void invite(const PeerbotArguments& a);
    void poll(const PeerbotArguments& a);
    void listContacts(const PeerbotArguments& a);
    void takeUser();

    void sendText(const QString& key, const QString& text, std::int64_t whisperSeconds);
    void printKey();
    void observe();

    QString nickname_;
    std::int64_t nextMessageID_ = 1;
    bool quitting_ = false;
    std::vector<ScopedNotificationObserver> observers_;
    std::shared_ptr<PeerbotEvents> events_;
};
