#pragma once

#include <QString>

#include <chrono>
#include <functional>
#include <memory>

class QObject;

// One running program per user. The first launch takes a lock and listens on a local socket
// in a folder only the user can enter; a later launch hands its link, or "activate", to the
// running one and learns that it should exit. The running one accepts a message only from a
// peer of its own user id, no longer than maximumMessageBytes, and written within the read
// time-out; anything else is dropped. A running program that is ending takes no message: it
// tells the later launch, which waits for it to end and then runs in its place.
class SingleInstance {
public:
    // The message a launch without a link sends.
    static constexpr const char kActivateMessage[] = "activate";

    struct Options {
        // The folder of the socket; created 0700 when missing and refused unless it is a real
        // folder of the user's own with no access for others.
        QString directory = defaultDirectory();
        std::size_t maximumMessageBytes = 16 * 1024;
        std::chrono::milliseconds readTimeout{2000};
        // How long a later launch waits for the running one to take and confirm its message.
        std::chrono::milliseconds forwardTimeout{5000};
        // How long a later launch waits for an ending program to go; its shut-down watchdog
        // ends it after 35 s.
        std::chrono::milliseconds endingTimeout{40000};
    };

    enum class Outcome {
        // This is the running program: go on starting; messages arrive through the handler.
        Primary,
        // Another program of the user took the message: exit with status 0.
        Forwarded,
        // Neither: the folder is unsafe, the running program did not answer, or it was ending
        // and did not go within endingTimeout (see error).
        Failed,
    };

    // "tavlo" in $XDG_RUNTIME_DIR, or "tavlo-<uid>" in the temporary folder without one.
    static QString defaultDirectory();

    SingleInstance();
    explicit SingleInstance(Options options);
    // Stops listening and removes the socket of a running program.
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Decides the launch's role. message (a link or kActivateMessage) is forwarded when
    // another program runs; it may not hold a line break. Blocks for at most forwardTimeout,
    // or, when the running program is ending, until it has gone (at most endingTimeout more).
    Outcome start(const QString& message, QString* error = nullptr);
    // For work that must not run beside another program of the user (the reset): Primary,
    // or Failed when another one runs.
    Outcome startAlone(QString* error = nullptr);

    // Each message another launch forwards, on the thread that called start (which needs an
    // event loop).
    void setMessageHandler(std::function<void(const QString& message)> handler);
    // Asked before each message is taken: true once this program is ending, so the message is
    // refused with "ending" and its launch starts a program of its own once this one is gone.
    void setEndingCheck(std::function<bool()> isEnding);
    // Called while this launch waits for an ending program to go, or for a running one slow
    // to answer: first as the wait begins (at once, or after a short moment without an
    // answer), then about every 50 ms until it is over, so the launch can show a window and
    // keep it drawn meanwhile. Returning false gives the launch up (start fails with that
    // reason).
    void setWaitHandler(std::function<bool()> whileWaiting);

    QString socketPath() const;
    QString lockPath() const;

private:
    struct Server;
    Outcome acquire(const QString* message, QString* error);
    bool prepareDirectory(QString* error) const;
    enum class Handover { Taken, Ending, NotListening, Failed, GivenUp };
    Handover forward(const QString& message, QString* error) const;
    bool waitForLock(int lockFd, QString* error) const;
    Outcome listen(int lockFd, QString* error);

    Options options_;
    int lockFd_ = -1;
    std::unique_ptr<Server> server_;
    std::shared_ptr<std::function<void(const QString&)>> handler_;
    std::shared_ptr<std::function<bool()>> isEnding_;
    std::function<bool()> whileWaiting_;
};
