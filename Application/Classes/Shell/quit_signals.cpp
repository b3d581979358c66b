/*
 * A self-pipe for quit signals. The handler writes the signal's number as one byte to a
 * non-blocking pipe. A notifier on the read end then calls drain on the event loop, which passes
 * each byte to the callback.
 */
#include "Shell/quit_signals.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace {

std::atomic<int> signalWriteFd{-1};
struct sigaction previousTerm{};
struct sigaction previousInt{};

void writeSignal(int signal)
{
    // errno is saved because write may change it under the code the signal interrupted.
    const int savedErrno = errno;
    const int fd = signalWriteFd.load();
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signal);
        (void)!::write(fd, &byte, 1);
    }
    errno = savedErrno;
}

}  // namespace

QuitSignals::QuitSignals(std::function<void(int)> onSignal) : onSignal_(std::move(onSignal))
{
    // A second object made while one is installed sets nothing up and reports itself not
    // installed.
    if (signalWriteFd.load() >= 0) return;
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    signalWriteFd.store(pipe_[1]);

    struct sigaction action{};
    action.sa_handler = writeSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes system calls the signal interrupted start again rather than fail with
    // EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, &previousTerm);
    ::sigaction(SIGINT, &action, &previousInt);

    notifier_ = std::make_unique<QSocketNotifier>(pipe_[0], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { drain(); });
    installed_ = true;
}

QuitSignals::~QuitSignals()
{
    if (installed_) {
        ::sigaction(SIGTERM, &previousTerm, nullptr);
        ::sigaction(SIGINT, &previousInt, nullptr);
        signalWriteFd.store(-1);
        notifier_.reset();
    }
    for (int fd : pipe_)
        if (fd >= 0) ::close(fd);
}

void QuitSignals::drain()
{
    unsigned char byte = 0;
    // Reading goes on until the non-blocking pipe is empty, so each of several queued signals
    // reaches the callback.
    while (::read(pipe_[0], &byte, 1) == 1)
        if (onSignal_) onSignal_(byte);
}
