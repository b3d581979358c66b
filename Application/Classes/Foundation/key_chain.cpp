/*
 * Picks the process-wide keychain store and implements two of them: one keeps secret items in a
 * single JSON file, the other in memory. The default is chosen once, from an environment variable,
 * an existing file or the Secret Service bus, and sits in a shared slot that callers can replace.
 * The file store rereads the whole file on every call, refuses it unless it is a regular file
 * owned by this user, mode 0600 and small enough, and writes by renaming a synced temporary file
 * over it. Each store holds its own mutex for a whole operation, so a read-modify-write on one
 * object is not interleaved.
 */
#include "Foundation/key_chain.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "Foundation/app_log.h"
#include "Foundation/application_paths.h"
#include "Foundation/shared_instance.h"
#include "core/platform/key_store.h"
#include "core/platform/secret_service_key_store.h"

namespace {

// A set variable wins, and an unrecognised value is logged and falls back to the file. Otherwise
// any entry at the path selects the file store, even a symbolic link (lstat does not follow it),
// which read then refuses; only then is the Secret Service tried.
std::shared_ptr<IKeyChain> chooseKeyChain()
{
    const QString filePath = keyChainFilePath();
    const QByteArray wanted = qgetenv(key_store_environment_variable);
    if (!wanted.isEmpty()) {
        if (wanted == "secret-service") return std::make_shared<SecretServiceKeyChain>();
        if (wanted == "file") return std::make_shared<FileKeyChain>(filePath);
        if (wanted == "memory") return std::make_shared<MemoryKeyChain>();
        appLog(QStringLiteral("ERROR: %1 is \"%2\"; it must be \"secret-service\", \"file\" or \"memory\"; the "
                              "keychain is kept in \"%3\"")
                   .arg(QString::fromLatin1(key_store_environment_variable), QString::fromLocal8Bit(wanted), filePath));
        return std::make_shared<FileKeyChain>(filePath);
    }
    // A file that exists is the keychain in use, whatever the bus offers today.
    struct stat st {};
    if (::lstat(filePath.toLocal8Bit().constData(), &st) == 0) return std::make_shared<FileKeyChain>(filePath);
    if (secret_service_available()) return std::make_shared<SecretServiceKeyChain>();
    appLog(QStringLiteral("WARNING: no Secret Service on the session bus; the keychain is kept in \"%1\"").arg(filePath));
    return std::make_shared<FileKeyChain>(filePath);
}

SharedInstance<IKeyChain>& defaultSlot()
{
    // As a function-local static, the slot is constructed once, on the first call, and that
    // construction is thread-safe.
    static SharedInstance<IKeyChain> slot(chooseKeyChain);
    return slot;
}

// Closes the descriptor on every return path; release hands it over so that write can close it
// itself and check close's result.
class FdGuard {
public:
    explicit FdGuard(int fd) : fd_(fd) {}
    ~FdGuard()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

QString errnoText(int error)
{
    return QString::fromUtf8(std::strerror(error));
}

// A file of secret items larger than this is not ours.
constexpr off_t maximumFileSize = 4 * 1024 * 1024;

}  // namespace

std::shared_ptr<IKeyChain> KeyChain::defaultKeychain()
{
    return defaultSlot().get();
}

// Later defaultKeychain calls return the new store; anyone already holding the old shared_ptr
// keeps that object alive.
void KeyChain::replaceDefaultKeychain(std::shared_ptr<IKeyChain> keychain)
{
    defaultSlot().replace(std::move(keychain));
}

QString keyChainFilePath()
{
    return applicationDirectory() + QStringLiteral("/keychain.json");
}

FileKeyChain::FileKeyChain(QString path) : path_(std::move(path)) {}

// An empty map means no file yet, and nullopt means a file that exists but was refused or is
// unreadable, which the writers take as a reason not to overwrite it.
std::optional<FileKeyChain::Items> FileKeyChain::read() const
{
    const QByteArray path = path_.toLocal8Bit();
    // O_NONBLOCK so that a FIFO planted under the name cannot hang the open.
    FdGuard fd(::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) {
        const int error = errno;
        // A missing file is a keychain with no items, so the first setString creates it.
        if (error == ENOENT) return Items{};
        appLog(QStringLiteral("ERROR: keychain file \"%1\": %2")
                   .arg(path_, error == ELOOP ? QStringLiteral("is a symbolic link") : errnoText(error)));
        return std::nullopt;
    }
    struct stat st {};
    QString refusal;
    // The checks use the open descriptor, so they describe the very file that is read, and the
    // first failing check gives the message; for example mode 0640 & 077 is 040 and is refused,
    // while 0600 & 077 is 0 and passes.
    if (::fstat(fd.get(), &st) != 0)
        refusal = errnoText(errno);
    else if (!S_ISREG(st.st_mode))
        refusal = QStringLiteral("is not a regular file");
    else if (st.st_uid != ::geteuid())
        refusal = QStringLiteral("belongs to another user");
    else if ((st.st_mode & 077) != 0)
        refusal = QStringLiteral("is open to group or others (it must be mode 0600)");
    else if (st.st_size > maximumFileSize)
        refusal = QStringLiteral("is too large");
    if (!refusal.isEmpty()) {
        appLog(QStringLiteral("ERROR: keychain file \"%1\": %2").arg(path_, refusal));
        return std::nullopt;
    }
    QByteArray text;
    char buffer[4096];
    // Reads to end of file instead of trusting st_size, retrying on EINTR; a file that grows after
    // fstat is refused once the text passes the limit, at most one buffer beyond it.
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            appLog(QStringLiteral("ERROR: keychain file \"%1\": %2").arg(path_, errnoText(errno)));
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buffer, n);
        if (text.size() > maximumFileSize) {
            appLog(QStringLiteral("ERROR: keychain file \"%1\": is too large").arg(path_));
            return std::nullopt;
        }
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    // A parse error and a top-level array or scalar are both refusals.
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        appLog(QStringLiteral("ERROR: keychain file \"%1\": does not hold a JSON object").arg(path_));
        return std::nullopt;
    }
    Items items;
    const QJsonObject object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        // One non-string value rejects the whole file rather than dropping that item, so no later
        // write can silently lose it.
        if (!it.value().isString()) {
            appLog(QStringLiteral("ERROR: keychain file \"%1\": an item is not a text").arg(path_));
            return std::nullopt;
        }
        items[it.key().toStdString()] = it.value().toString().toStdString();
    }
    return items;
}

bool FileKeyChain::write(const Items& items) const
{
    QJsonObject object;
    for (const auto& [name, value] : items)
        object.insert(QString::fromStdString(name), QString::fromStdString(value));
    const QByteArray text = QJsonDocument(object).toJson(QJsonDocument::Compact);

    // Written under a temporary name and renamed into place, so that a reader never sees
    // half a file and a failed write leaves the old items.
    const int slash = path_.lastIndexOf(QLatin1Char('/'));
    // A slash at index 0 or none at all skips this. Only the last folder is made, mode 0700, and
    // EEXIST is accepted if it appears between stat and mkdir.
    if (slash > 0) {
        const QString directory = path_.left(slash);
        struct stat st {};
        if (::stat(directory.toLocal8Bit().constData(), &st) != 0 &&
            ::mkdir(directory.toLocal8Bit().constData(), 0700) != 0 && errno != EEXIST) {
            appLog(QStringLiteral("ERROR: keychain file \"%1\": cannot create its folder: %2").arg(path_, errnoText(errno)));
            return false;
        }
    }
    // mkostemp replaces the six X's in place and creates the file exclusively beside the target,
    // so rename stays within one filesystem.
    std::string temporary = path_.toStdString() + ".XXXXXX";
    FdGuard fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        appLog(QStringLiteral("ERROR: keychain file \"%1\": cannot create a temporary file: %2").arg(path_, errnoText(errno)));
        return false;
    }
    // Holds the first errno; once it is set, every later step is skipped and that errno is logged.
    int failure = 0;
    // Sets the mode read insists on, whatever mkostemp and the umask gave.
    if (::fchmod(fd.get(), 0600) != 0) failure = errno;
    const char* data = text.constData();
    std::size_t left = static_cast<std::size_t>(text.size());
    // A write can take fewer bytes than asked, so data and left advance until none remain.
    while (!failure && left > 0) {
        const ssize_t n = ::write(fd.get(), data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            failure = errno;
            break;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    // Synced before the rename so the name never points at data not yet on disk.
    if (!failure && ::fsync(fd.get()) != 0) failure = errno;
    // release stops the guard from closing a second time while close's own error is still checked.
    if (!failure && ::close(fd.release()) != 0) failure = errno;
    if (!failure && ::rename(temporary.c_str(), path_.toLocal8Bit().constData()) != 0) failure = errno;
    // On failure the temporary goes and the previous file, if any, is untouched.
    if (failure) {
        ::unlink(temporary.c_str());
        appLog(QStringLiteral("ERROR: keychain file \"%1\": cannot write: %2").arg(path_, errnoText(failure)));
        return false;
    }
    return true;
}

// nullopt covers both an absent key and a refused file, so callers cannot tell them apart.
std::optional<QString> FileKeyChain::stringForKey(const QString& key)
{
    std::lock_guard<std::mutex> guard(mutex_);
    const std::optional<Items> items = read();
    if (!items) return std::nullopt;
    const auto it = items->find(key.toStdString());
    if (it == items->end()) return std::nullopt;
    return QString::fromStdString(it->second);
}

bool FileKeyChain::setString(const QString& value, const QString& key)
{
    // The lock spans read and write so two calls on this object cannot lose each other's change.
    std::lock_guard<std::mutex> guard(mutex_);
    // A refused file is left alone: overwriting it would lose what it holds.
    std::optional<Items> items = read();
    if (!items) return false;
    (*items)[key.toStdString()] = value.toStdString();
    return write(*items);
}

bool FileKeyChain::removeItemForKey(const QString& key)
{
    std::lock_guard<std::mutex> guard(mutex_);
    std::optional<Items> items = read();
    if (!items) return false;
    // An absent key succeeds without rewriting, and with no file at all nothing is created.
    if (items->erase(key.toStdString()) == 0) return true;
    return write(*items);
}

std::optional<QString> MemoryKeyChain::stringForKey(const QString& key)
{
    std::lock_guard<std::mutex> guard(mutex_);
    // Counted before the availability check, so readCount includes failed lookups.
    ++reads_;
    if (unavailable_) return std::nullopt;
    const auto it = items_.find(key.toStdString());
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

bool MemoryKeyChain::setString(const QString& value, const QString& key)
{
    std::lock_guard<std::mutex> guard(mutex_);
    // While unavailable, reads give nullopt, writes and removals give false, and the items are
    // left as they are.
    if (unavailable_) return false;
    items_[key.toStdString()] = value;
    return true;
}

bool MemoryKeyChain::removeItemForKey(const QString& key)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (unavailable_) return false;
    // Erasing an absent key still returns true.
    items_.erase(key.toStdString());
    return true;
}

void MemoryKeyChain::setUnavailable(bool unavailable)
{
    std::lock_guard<std::mutex> guard(mutex_);
    unavailable_ = unavailable;
}

int MemoryKeyChain::readCount() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return reads_;
}
