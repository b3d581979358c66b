/*
 * Decides whether this launch is the user's running program or hands its message to one that
 * already runs. A launch first checks the private folder, then tries a non-blocking exclusive
 * flock on the lock file. The winner binds a Unix socket, and Server accepts peers on the Qt event
 * loop. A loser connects, sends one newline-ended UTF-8 line and reads back "ok\n" or "ending\n";
 * on "ending" it waits for the lock and then listens itself. The message handler and the ending
 * check are heap objects shared with Server, so setters called after start still reach the
 * listener.
 */
#include "Shell/single_instance.h"

#include "Foundation/app_log.h"

#include <QDir>
#include <QFile>
#include <QObject>
#include <QSocketNotifier>
#include <QStringDecoder>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr const char kSocketName[] = "tavlo.socket";
constexpr const char kLockName[] = "tavlo.lock";
// forward compares the whole reply byte for byte against this or kEnding, so any extra byte turns
// the answer into a failure.
constexpr const char kAcknowledgement[] = "ok\n";
// The answer of a program that is ending: the launch is to wait for it to go.
constexpr const char kEnding[] = "ending\n";
// How long a launch waits for the running program's answer before it shows its own window.
constexpr std::chrono::milliseconds kAnswerBeforeWindow{250};
// Connections waiting for their message at once; more are closed unread.
constexpr std::size_t kMaximumConnections = 8;

// memset leaves sun_path zeroed, and a path as long as sun_path or longer is refused, so the last
// byte always stays as the terminator.
bool fillAddress(const QString& path, sockaddr_un& address)
{
    const QByteArray bytes = QFile::encodeName(path);
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (static_cast<std::size_t>(bytes.size()) >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, bytes.constData(), static_cast<std::size_t>(bytes.size()));
    return true;
}

// Reads errno at the moment it is called, so it must come before any other call that could change
// errno.
QString errnoText(const char* what)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(errno)));
}

// Clamps to zero because poll treats a negative timeout as "wait forever"; a deadline 30 ms past
// gives 0, so the poll returns at once.
std::chrono::milliseconds remaining(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

}  // namespace

// The listening socket and the connections whose message is still being read.
struct SingleInstance::Server {
    // State of one accepted peer until drop: bytes read so far, plus a read notifier and a
    // single-shot read-timeout timer that Connection owns.
    struct Connection {
        int fd = -1;
        QByteArray buffer;
        std::unique_ptr<QSocketNotifier> notifier;
        std::unique_ptr<QTimer> timer;
    };

    QString path;
    Options options;
    // The same object as SingleInstance::handler_, so a handler set after listening is still
    // called.
    std::shared_ptr<std::function<void(const QString&)>> handler;
    std::shared_ptr<std::function<bool()>> isEnding;
    int fd = -1;
    std::unique_ptr<QSocketNotifier> notifier;
    // Keyed by the peer's descriptor. read, drop and the lambdas find a connection only through
    // this map, so a late signal for an erased fd does nothing.
    std::map<int, std::unique_ptr<Connection>> connections;

    // Notifiers are destroyed before their descriptors are closed. The socket file is unlinked
    // only when a listening descriptor was opened.
    ~Server()
    {
        notifier.reset();
        for (auto& [connectionFd, connection] : connections) {
            connection->notifier.reset();
            ::close(connectionFd);
        }
        if (fd >= 0) {
            ::close(fd);
            ::unlink(QFile::encodeName(path).constData());
        }
    }

    // Accepts until accept4 fails, which on the non-blocking listener also means the backlog is
    // empty. A peer whose SO_PEERCRED uid differs from ours is refused. Once 8 peers are already
    // reading, new ones are closed unread. Each kept peer gets its own read notifier and a
    // readTimeout timer (2000 ms by default) that drops it.
    void accept()
    {
        for (;;) {
            const int connectionFd = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (connectionFd < 0) return;
            ucred credentials{};
            socklen_t length = sizeof credentials;
            if (::getsockopt(connectionFd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
                credentials.uid != ::geteuid()) {
                appLog(QStringLiteral("WARNING: Single instance: refused a connection from another user"));
                ::close(connectionFd);
                continue;
            }
            if (connections.size() >= kMaximumConnections) {
                ::close(connectionFd);
                continue;
            }
            auto connection = std::make_unique<Connection>();
            connection->fd = connectionFd;
            connection->notifier = std::make_unique<QSocketNotifier>(connectionFd, QSocketNotifier::Read);
            // The lambda captures the fd rather than the Connection, and the notifier is the
            // context object, so the lambda goes away with the notifier.
            QObject::connect(connection->notifier.get(), &QSocketNotifier::activated, connection->notifier.get(),
                             [this, connectionFd] { read(connectionFd); });
            connection->timer = std::make_unique<QTimer>();
            connection->timer->setSingleShot(true);
            QObject::connect(connection->timer.get(), &QTimer::timeout, connection->timer.get(), [this, connectionFd] {
                appLog(QStringLiteral("WARNING: Single instance: dropped a message not finished in time"));
                drop(connectionFd);
            });
            connection->timer->start(options.readTimeout);
            connections.emplace(connectionFd, std::move(connection));
        }
    }

    // Reads until EAGAIN; end of stream or an error drops the peer. The length is checked even
    // before a newline arrives: with 16384 allowed, 16385 bytes without '\n' are dropped at once
    // instead of waiting for the timer. Only the first line is used. An invalid line gets no
    // answer, so the sender sees a failure.
    void read(int connectionFd)
    {
        auto found = connections.find(connectionFd);
        if (found == connections.end()) return;
        Connection& connection = *found->second;
        char chunk[4096];
        for (;;) {
            const ssize_t got = ::recv(connectionFd, chunk, sizeof chunk, 0);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                drop(connectionFd);
                return;
            }
            connection.buffer.append(chunk, got);
            const qsizetype end = connection.buffer.indexOf('\n');
            const std::size_t length = end >= 0 ? static_cast<std::size_t>(end) : static_cast<std::size_t>(connection.buffer.size());
            if (length > options.maximumMessageBytes) {
                appLog(QStringLiteral("WARNING: Single instance: dropped an over-long message"));
                drop(connectionFd);
                return;
            }
            if (end < 0) continue;

            // Stateless, so the decode stands alone; hasError reports invalid UTF-8.
            QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
            const QString message = decoder.decode(connection.buffer.left(end));
            const bool valid = !decoder.hasError() && !message.isEmpty();
            // The ending check is consulted only for valid lines; an invalid line is closed
            // silently in either case.
            if (valid && isEnding && *isEnding && (*isEnding)()) {
                (void)!::send(connectionFd, kEnding, sizeof kEnding - 1, MSG_NOSIGNAL);
                drop(connectionFd);
                return;
            }
            // The reply is sent before drop closes the socket; MSG_NOSIGNAL keeps a vanished peer
            // from raising SIGPIPE.
            if (valid) (void)!::send(connectionFd, kAcknowledgement, sizeof kAcknowledgement - 1, MSG_NOSIGNAL);
            drop(connectionFd);
            // The handler runs after the connection is closed and erased, so nothing it does can
            // disturb this connection's state.
            if (valid && handler && *handler) (*handler)(message);
            return;
        }
    }

    // Returns without effect for an fd no longer in the map, so a timeout and a read can both
    // reach this for the same peer.
    void drop(int connectionFd)
    {
        auto found = connections.find(connectionFd);
        if (found == connections.end()) return;
        // Deleting a notifier or timer from inside its own signal is not safe: release later.
        found->second->notifier->setEnabled(false);
        found->second->notifier.release()->deleteLater();
        found->second->timer->stop();
        found->second->timer.release()->deleteLater();
        ::close(connectionFd);
        connections.erase(found);
    }
};

// A relative XDG_RUNTIME_DIR is ignored. Without it, uid 1000 gets "tavlo-1000" in Qt's temporary
// folder.
QString SingleInstance::defaultDirectory()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime)) return QDir(runtime).filePath(QStringLiteral("tavlo"));
    return QDir(QDir::tempPath()).filePath(QStringLiteral("tavlo-%1").arg(::geteuid()));
}

SingleInstance::SingleInstance() : SingleInstance(Options{}) {}

// Both callbacks are allocated empty here, so listen can share them with Server and the setters
// only replace their contents.
SingleInstance::SingleInstance(Options options)
    : options_(std::move(options)),
      handler_(std::make_shared<std::function<void(const QString&)>>()),
      isEnding_(std::make_shared<std::function<bool()>>())
{
}

// The server goes first, so the socket is unlinked while this process still holds the lock.
SingleInstance::~SingleInstance()
{
    server_.reset();
    if (lockFd_ >= 0) ::close(lockFd_);
}

QString SingleInstance::socketPath() const { return QDir(options_.directory).filePath(QLatin1String(kSocketName)); }

QString SingleInstance::lockPath() const { return QDir(options_.directory).filePath(QLatin1String(kLockName)); }

void SingleInstance::setMessageHandler(std::function<void(const QString&)> handler) { *handler_ = std::move(handler); }

void SingleInstance::setEndingCheck(std::function<bool()> isEnding) { *isEnding_ = std::move(isEnding); }

void SingleInstance::setWaitHandler(std::function<bool()> whileWaiting) { whileWaiting_ = std::move(whileWaiting); }

// mkdir's mode is narrowed by the umask, and an existing folder is accepted. lstat does not follow
// links, so a symlink fails S_ISDIR. Any group or other bit fails the check: 0750 is refused, 0700
// passes.
bool SingleInstance::prepareDirectory(QString* error) const
{
    const QByteArray path = QFile::encodeName(options_.directory);
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) {
        if (error) *error = errnoText("cannot create the instance folder");
        return false;
    }
    struct stat status{};
    if (::lstat(path.constData(), &status) != 0) {
        if (error) *error = errnoText("cannot examine the instance folder");
        return false;
    }
    // Anyone who can enter the folder could put a socket of their own in our place.
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 077) != 0) {
        if (error)
            *error = QStringLiteral("the instance folder %1 is not a private folder of this user").arg(options_.directory);
        return false;
    }
    return true;
}

// The server reads up to the first '\n', so an empty or multi-line message is refused before any
// file or socket is touched.
SingleInstance::Outcome SingleInstance::start(const QString& message, QString* error)
{
    if (message.isEmpty() || message.contains(QLatin1Char('\n'))) {
        if (error) *error = QStringLiteral("a message to the running program is one line of text");
        return Outcome::Failed;
    }
    return acquire(&message, error);
}

// A null message makes acquire fail, rather than forward, when the lock is taken.
SingleInstance::Outcome SingleInstance::startAlone(QString* error) { return acquire(nullptr, error); }

// Calling again on the primary returns Primary at once. O_NOFOLLOW refuses a symlinked lock file.
// While another process holds the lock, the message is forwarded. NotListening is retried every 20
// ms until forwardTimeout after the first try: 5000 ms gives about 250 tries.
SingleInstance::Outcome SingleInstance::acquire(const QString* message, QString* error)
{
    if (server_) return Outcome::Primary;
    if (!prepareDirectory(error)) return Outcome::Failed;

    sockaddr_un address{};
    if (!fillAddress(socketPath(), address)) {
        if (error) *error = QStringLiteral("the instance socket's path is too long");
        return Outcome::Failed;
    }

    const int lockFd = ::open(QFile::encodeName(lockPath()).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd < 0) {
        if (error) *error = errnoText("cannot open the instance lock");
        return Outcome::Failed;
    }
    const auto deadline = std::chrono::steady_clock::now() + options_.forwardTimeout;
    for (;;) {
        // listen takes over lockFd both on success and on failure, closing it on failure.
        if (::flock(lockFd, LOCK_EX | LOCK_NB) == 0) return listen(lockFd, error);
        if (errno != EWOULDBLOCK) {
            if (error) *error = errnoText("cannot take the instance lock");
            break;
        }
        // A null message comes from startAlone.
        if (!message) {
            if (error) *error = QStringLiteral("another Tavlo program of this user is running");
            break;
        }
        switch (forward(*message, error)) {
        case Handover::Taken:
            ::close(lockFd);
            return Outcome::Forwarded;
        case Handover::Ending:
            // The message is not sent again: this launch becomes the running program itself.
            if (waitForLock(lockFd, error)) return listen(lockFd, error);
            ::close(lockFd);
            return Outcome::Failed;
        case Handover::NotListening:
            // It holds the lock but listens only a moment later (it is starting), or it has
            // just gone: try the lock again.
            if (remaining(deadline).count() > 0) {
                ::poll(nullptr, 0, 20);
                continue;
            }
            if (error) *error = QStringLiteral("the running program does not listen");
            break;
        case Handover::Failed:
        // forward has already filled error for both cases.
        case Handover::GivenUp:
            break;
        }
        break;
    }
    ::close(lockFd);
    return Outcome::Failed;
}

// Tries the lock every 50 ms until endingTimeout (40000 ms is about 800 tries). whileWaiting_ is
// called on each failed try, the first time at once. On false the caller still owns and closes
// lockFd.
bool SingleInstance::waitForLock(int lockFd, QString* error) const
{
    appLog(QStringLiteral("the running program is ending; waiting for it to go"));
    const auto deadline = std::chrono::steady_clock::now() + options_.endingTimeout;
    for (;;) {
        if (::flock(lockFd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK) {
            if (error) *error = errnoText("cannot take the instance lock");
            return false;
        }
        if (remaining(deadline).count() == 0) {
            if (error) *error = QStringLiteral("the running program is still ending");
            return false;
        }
        if (whileWaiting_ && !whileWaiting_()) {
            if (error) *error = QStringLiteral("the launch was given up while the running program was ending");
            return false;
        }
        ::poll(nullptr, 0, 50);
    }
}

// Keeps lockFd open in lockFd_ for the object's life, since the flock lasts as long as the
// descriptor. The socket is made 0600 and gets a backlog of 16. The accept lambda holds a raw
// Server pointer, which is valid because Server owns the notifier.
SingleInstance::Outcome SingleInstance::listen(int lockFd, QString* error)
{
    sockaddr_un address{};
    // The result is not checked: acquire has already checked the same path.
    fillAddress(socketPath(), address);
    // The lock is ours, so a socket left in the folder belongs to a program that has gone.
    ::unlink(address.sun_path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(address.sun_path, 0600) != 0 || ::listen(fd, 16) != 0) {
        if (error) *error = errnoText("cannot listen on the instance socket");
        if (fd >= 0) ::close(fd);
        ::close(lockFd);
        return Outcome::Failed;
    }
    lockFd_ = lockFd;
    server_ = std::make_unique<Server>();
    server_->path = socketPath();
    server_->options = options_;
    server_->handler = handler_;
    server_->isEnding = isEnding_;
    server_->fd = fd;
    server_->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    Server* server = server_.get();
    QObject::connect(server_->notifier.get(), &QSocketNotifier::activated, server_->notifier.get(),
                     [server] { server->accept(); });
    return Outcome::Primary;
}

// The length limit applies to the UTF-8 bytes without the newline, matching the server's count
// before '\n': 16384 bytes pass, 16385 fail. The socket is blocking, so a missing or refused
// socket fails connect and reports NotListening. A failed or short send leaves the reply empty,
// which ends as Failed.
SingleInstance::Handover SingleInstance::forward(const QString& message, QString* error) const
{
    const auto deadline = std::chrono::steady_clock::now() + options_.forwardTimeout;
    sockaddr_un address{};
    fillAddress(socketPath(), address);
    QByteArray bytes = message.toUtf8();
    if (static_cast<std::size_t>(bytes.size()) > options_.maximumMessageBytes) {
        if (error) *error = QStringLiteral("the message is too long for the running program");
        return Handover::Failed;
    }
    bytes.append('\n');

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) ::close(fd);
        return Handover::NotListening;
    }

    bool sent = ::send(fd, bytes.constData(), static_cast<std::size_t>(bytes.size()), MSG_NOSIGNAL) == bytes.size();
    QByteArray reply;
    // A program that is ending may answer late (its loop busy with the quit): the launch's
    // window comes meanwhile, so the screen is not left empty.
    const auto windowAt = std::chrono::steady_clock::now() + kAnswerBeforeWindow;
    while (sent && !reply.endsWith('\n')) {
        pollfd wait{fd, POLLIN, 0};
        const bool mayShow = static_cast<bool>(whileWaiting_);
        // With a wait handler, the first poll lasts until windowAt (250 ms after sending) and
        // later ones about 50 ms each. Both are capped by the deadline. Without a handler, a
        // single poll may take the whole forwardTimeout.
        const auto until = mayShow ? std::min(deadline, std::max(windowAt, std::chrono::steady_clock::now() + std::chrono::milliseconds(50))) : deadline;
        const int ready = ::poll(&wait, 1, static_cast<int>(remaining(until).count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        if (ready == 0) {
            if (remaining(deadline).count() == 0) break;
            if (mayShow && std::chrono::steady_clock::now() >= windowAt && !whileWaiting_()) {
                ::close(fd);
                if (error) *error = QStringLiteral("the launch was given up while the running program was ending");
                return Handover::GivenUp;
            }
            continue;
        }
        char chunk[16];
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        reply.append(chunk, got);
        // Both expected answers are shorter than 16 bytes, so a longer reply cannot match and ends
        // the wait.
        if (reply.size() > 16) break;
    }
    ::close(fd);
    // A reply cut short by the deadline, or one with bytes after the newline, matches neither
    // constant and counts as a failure.
    if (reply == QByteArray(kEnding)) return Handover::Ending;
    if (reply != QByteArray(kAcknowledgement)) {
        if (error) *error = QStringLiteral("the running program did not take the message");
        return Handover::Failed;
    }
    return Handover::Taken;
}
