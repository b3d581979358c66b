/*
 * Runs the core's blocking communicator calls on the service's own thread and hands each result to
 * a completion handler on the main queue. Most public calls capture their arguments by value and
 * call the wrapper on the service thread. They turn a result code into an OptionalError through
 * handleResponseCode and post the handler back with runOnMain. Invitation polling is split between
 * the atomic polling_ flag, read and set from any thread, and the repeating poll timer, which is
 * created, invalidated and dropped only on the service thread. The shared instance is built lazily
 * and can be replaced, and the application directory override is process-wide. Image loads run on
 * a global queue, and getUserType and resetService run on the caller's thread.
 */
#include "Core/communicator_service.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <mutex>
#include <utility>

#include "Foundation/application_paths.h"
#include "Foundation/shared_instance.h"
#include "Core/communicator_wrapper.h"

namespace {

SharedInstance<CommunicatorService>& sharedSlot()
{
    // The function-local static is built on first use with the language's thread-safe
    // initialisation. The factory builds a default service, which starts its own thread on
    // construction.
    static SharedInstance<CommunicatorService> slot([] { return std::make_shared<CommunicatorService>(); });
    return slot;
}

// The override is process-wide: every CommunicatorService instance shares it, rather than each
// keeping its own.
std::mutex directoryMutex;
QString directoryOverride;  // guarded by directoryMutex

// createUser always creates the account under this fixed name.
constexpr const char kDefaultUser[] = "default_user";

// Removes the entry; a folder with what is inside it. A link goes, never what it points to.
void removeEntry(const QFileInfo& entry)
{
    // isDir follows links, so a link to a folder would otherwise have its target emptied
    // recursively. Checking isSymLink first sends such links to QFile::remove, which deletes the
    // link alone. Failures of either removal are ignored.
    if (entry.isDir() && !entry.isSymLink()) {
        QDir(entry.absoluteFilePath()).removeRecursively();
        return;
    }
    QFile::remove(entry.absoluteFilePath());
}

}  // namespace

std::shared_ptr<CommunicatorService> CommunicatorService::sharedService() { return sharedSlot().get(); }

void CommunicatorService::replaceSharedService(std::shared_ptr<CommunicatorService> service)
{
    sharedSlot().replace(std::move(service));
}

CommunicatorService::CommunicatorService() : ThreadedService(QStringLiteral("communicator-service"))
{
    // The thread is running before the constructor returns, so any call can queue work at once.
    createAndStartThread();
}

CommunicatorService::~CommunicatorService() { terminateThread(); }

// Runs as the thread ends, so the poll timer is released on the thread that created it.
void CommunicatorService::threadWillEnd() { pollInvitationsTimer_.reset(); }

QString CommunicatorService::errorDomain() const { return QString::fromLatin1(CommunicatorServiceErrorDomain); }

void CommunicatorService::setApplicationDirectory(const QString& path)
{
    {
        std::lock_guard lock(directoryMutex);
        // Stored as given; cleanPath is applied only when the path is read back.
        directoryOverride = path;
    }
    // The wrapper is told outside the lock, so no wrapper work runs while directoryMutex is held.
    CommunicatorWrapper::setConfigurationDirectory(path);
}

QString CommunicatorService::applicationDirectory()
{
    {
        std::lock_guard lock(directoryMutex);
        // An empty override falls back to the global applicationDirectory, named with :: so that
        // this member does not call itself. For example, "/data/app/../cfg/" reads back as
        // "/data/cfg".
        if (!directoryOverride.isEmpty()) return QDir::cleanPath(directoryOverride);
    }
    return ::applicationDirectory();
}

void CommunicatorService::setInvitationPollInterval(std::chrono::milliseconds interval)
{
    // Read once when polling starts, so a change reaches only the next start, not a timer that is
    // already running.
    pollIntervalMs_ = interval.count();
}

// ---- Users and identities ---------------------------------------------------------------

void CommunicatorService::getAllUsersWithCompletionHandler(CommunicatorServiceHandlerWithUsers handler)
{
    TAVLO_REQUIRE_COMPLETION_HANDLER(CommunicatorServiceHandlerWithUsers, handler);
    // The handler is moved into the thread's block and copied into the main-queue block, so it is
    // called on the main queue only after the wrapper has returned.
    performOnThread([handler = std::move(handler)] {
        const QStringList users = CommunicatorWrapper::allUsers();
        runOnMain([handler, users] { handler(users); });
    });
}

void CommunicatorService::createUserwithCompletionHandler(CommunicatorServiceHandlerWithError handler)
{
    TAVLO_REQUIRE_COMPLETION_HANDLER(CommunicatorServiceHandlerWithError, handler);
    // Capturing this requires the service to still be alive when the block runs on its thread.
    performOnThread([this, handler = std::move(handler)] {
        const OptionalError error = handleResponseCode(CommunicatorWrapper::createUser(kDefaultUser));
        runOnMain([handler, error] { handler(error); });
    });
}

void CommunicatorService::publicKeyForUser(const QString& user, CommunicatorServiceHandlerWithPublicKey handler)
{
    TAVLO_REQUIRE_COMPLETION_HANDLER(CommunicatorServiceHandlerWithPublicKey, handler);
    performOnThread([user, handler = std::move(handler)] {
        const QString key = CommunicatorWrapper::publickKeyForUser(user);
        runOnMain([handler, key] { handler(key); });
    });
}

void CommunicatorService::signUpWithIdentity(const QString& identity, CommunicatorServiceHandlerWithError handler)
{
    TAVLO_REQUIRE_COMPLETION_HANDLER(CommunicatorServiceHandlerWithError, handler);
    performOnThread([this, identity, handler = std::move(handler)] {
        const OptionalError error = handleResponseCode(CommunicatorWrapper::signUpWithIdentity(identity));
        runOnMain([handler, error] { handler(error); });
    });
}

void CommunicatorService::verifyIdentity(const QString& identity, const QString& verification, const QString& user,
                                         CommunicatorServiceHandlerWithError handler)
{
    TAVLO_REQUIRE_COMPLETION_HANDLER(CommunicatorServiceHandlerWithError, handler);
    performOnThread([this, identity, verification, user, handler = std::move(handler)] {
        const OptionalError error =
            handleResponseCode(CommunicatorWrapper::verifyIdentity(identity, verification, user));
        runOnMain([handler, error] { handler(error); });
    });
}

void CommunicatorService::findPublicKeyWithIdentity(const QString& identity,
                                                    CommunicatorServiceHandlerWithPublicKey handler)
{
    TAVLO_REQUIRE_COMPLETION_HANDLER(CommunicatorServiceHandlerWithPublicKey, handler);
    performOnThread([identity, handler = std::move(handler)] {
        const QString key = CommunicatorWrapper::findUserWithIdentity(identity);
        runOnMain([handler, key] { handler(key); });
    });
}

void CommunicatorService::findPublicKeysWithIdentities(const QStringList& identities,
                                                       CommunicatorServiceHandlerWithPublicKeys handler)
{
    TAVLO_REQUIRE_COMPLETION_HANDLER(CommunicatorServiceHandlerWithPublicKeys, handler);
    performOnThread([identities, handler = std::move(handler)] {
        const QStringList keys = CommunicatorWrapper::findUsersWithIdentities(identities);
        runOnMain([handler, keys] { handler(keys); });
    });
}

void CommunicatorService::lookUpPublicKeyWithIdentity(const QString& identity, HandlerWithPublicKeyAndStatus handler)
{
    TAVLO_REQUIRE_COMPLETION_HANDLER(HandlerWithPublicKeyAndStatus, handler);
    performOnThread([identity, handler = std::move(handler)] {
        QStringList keys;
        // The lookup's status is passed on whatever its value; a lookup that returns no keys
        // yields a null key alongside it.
        const int status = CommunicatorWrapper::findUsersWithIdentities(QStringList{identity}, keys);
        const QString key = keys.isEmpty() ? QString() : keys.first();
        runOnMain([handler, key, status] { handler(key, status); });
    });
}

// ---- Invitations ------------------------------------------------------------------------

void CommunicatorService::inviteForUser(const QString& user, const QString& inviteePublicKey,
                                        const QString& inviteeIdentity, const QString& customMessage,
                                        CommunicatorServiceHandlerWithError handler)
{
    TAVLO_REQUIRE_COMPLETION_HANDLER(CommunicatorServiceHandlerWithError, handler);
    performOnThread([this, user, inviteePublicKey, inviteeIdentity, customMessage, handler = std::move(handler)] {
        bool unreachable = false;
        // The flag is set by the call: read it only once the call has returned.
        const int code = CommunicatorWrapper::inviteForUser(user, inviteePublicKey, inviteeIdentity, customMessage,
                                                            &unreachable);
        // Unreachability is attached only to an error; a success with the flag set still reports
        // no error.
        const OptionalError error = invitationError(code, unreachable);
        runOnMain([handler, error] { handler(error); });
    });
}

void CommunicatorService::inviteForUser(const QString& user, const QString& userIdentity,
                                        const QString& inviteePublicKey, const QString& inviteeIdentity,
                                        const QString& customMessage, CommunicatorServiceHandlerWithError handler)
{
    TAVLO_REQUIRE_COMPLETION_HANDLER(CommunicatorServiceHandlerWithError, handler);
    performOnThread(
        [this, user, userIdentity, inviteePublicKey, inviteeIdentity, customMessage, handler = std::move(handler)] {
            bool unreachable = false;
            const int code = CommunicatorWrapper::inviteForUser(user, userIdentity, inviteePublicKey, inviteeIdentity,
                                                                customMessage, &unreachable);
            const OptionalError error = invitationError(code, unreachable);
            runOnMain([handler, error] { handler(error); });
        });
}

OptionalError CommunicatorService::invitationError(int code, bool unreachable) const
{
    OptionalError error = handleResponseCode(code);
    // For example, a failing code with the flag set gives an error whose userInfo also holds
    // CommunicatorServiceServerUnreachableKey = true, and a failing code without the flag gives
    // the plain error.
    if (error && unreachable) error->userInfo.insert(QString::fromLatin1(CommunicatorServiceServerUnreachableKey), true);
    return error;
}

void CommunicatorService::startPollingForInvitationsForUser(const QString& user,
                                                            CommunicatorServiceHandlerWithInvitations handler)
{
    // A fast early return while polling runs; it also means a repeated call returns before the
    // handler is checked.
    if (polling_) return;
    TAVLO_REQUIRE_COMPLETION_HANDLER(CommunicatorServiceHandlerWithInvitations, handler);
    bool expected = false;
    // The compare-and-swap settles a race between two callers: only the one that turns false into
    // true queues the start, and the other returns.
    if (!polling_.compare_exchange_strong(expected, true)) return;
    performOnThread([this, user, handler = std::move(handler)] { threadStartPollInvitationsForUser(user, handler); });
}

void CommunicatorService::threadStartPollInvitationsForUser(const QString& user,
                                                            const CommunicatorServiceHandlerWithInvitations& handler)
{
    // A second start that finds a timer already there keeps the first one. After
    // stopPollingForInvitationsForUser, the clearing block is queued ahead of any new start, so
    // the new start finds no timer.
    if (pollInvitationsTimer_) return;
    // Polls immediately, then lets the timer repeat the poll with the same user and handler.
    threadPollInvitationsForUser(user, handler);
    const std::chrono::milliseconds interval(pollIntervalMs_.load());
    pollInvitationsTimer_ = Timer::scheduledTimer(interval, true, [this, user, handler] {
        threadPollInvitationsForUser(user, handler);
    });
}

void CommunicatorService::threadPollInvitationsForUser(const QString& user,
                                                       const CommunicatorServiceHandlerWithInvitations& handler)
{
    // Only a null user is skipped; an empty but non-null string is still polled.
    if (user.isNull()) return;
    const InvitationModels invitations = CommunicatorWrapper::pollForInvitationsForUser(user);
    runOnMain([handler, invitations] { handler(invitations); });
}

void CommunicatorService::stopPollingForInvitationsForUser()
{
    // Cleared at once on the calling thread, so a new start can pass the check and the
    // compare-and-swap straight away, even before the timer below is gone.
    polling_ = false;
    // The timer belongs to the service thread; it is invalidated and dropped there.
    performOnThread([this] {
        if (pollInvitationsTimer_) pollInvitationsTimer_->invalidate();
        pollInvitationsTimer_.reset();
    });
}

// ---- The user's export and import -------------------------------------------------------

void CommunicatorService::importUserWithEncodedUserRepresentation(const QByteArray& encodedUser,
                                                                  CommunicatorServiceHandlerWithError handler)
{
    TAVLO_REQUIRE_COMPLETION_HANDLER(CommunicatorServiceHandlerWithError, handler);
    performOnThread([this, encodedUser, handler = std::move(handler)] {
        const OptionalError error =
            handleResponseCode(CommunicatorWrapper::importUserWithEncodedUserRepresentation(encodedUser));
        runOnMain([handler, error] { handler(error); });
    });
}

void CommunicatorService::encodedRepresentationFromUser(const QString& user,
                                                        CommunicatorServiceHandlerWithEncodedRepresentation handler)
{
    TAVLO_REQUIRE_COMPLETION_HANDLER(CommunicatorServiceHandlerWithEncodedRepresentation, handler);
    performOnThread([user, handler = std::move(handler)] {
        // The bytes sit behind one shared pointer, so the wipe after the handler erases the same
        // buffer the handler saw. A handler must copy whatever it keeps before it returns.
        auto exported = std::make_shared<QByteArray>(CommunicatorWrapper::encodedRepresentationFromUser(user));
        runOnMain([handler, exported] {
            handler(*exported);
            CommunicatorWrapper::wipeSecretBytes(*exported);
        });
    });
}

// ---- Settings and statistics ------------------------------------------------------------

void CommunicatorService::setOnboardingState(std::int64_t state, CommunicatorServiceHandlerWithError handler)
{
    TAVLO_REQUIRE_COMPLETION_HANDLER(CommunicatorServiceHandlerWithError, handler);
    performOnThread([this, state, handler = std::move(handler)] {
        const OptionalError error = handleResponseCode(CommunicatorWrapper::setOnboardingState(state));
        runOnMain([handler, error] { handler(error); });
    });
}

void CommunicatorService::setUserType(std::int32_t userType, CommunicatorServiceHandlerWithError handler)
{
    // Unlike the other calls, a missing handler makes this return quietly with nothing queued, so
    // the user type is not sent to the core.
    if (!handler) return;
    performOnThread([this, userType, handler = std::move(handler)] {
        const OptionalError error = handleResponseCode(CommunicatorWrapper::setUserType(userType));
        runOnMain([handler, error] { handler(error); });
    });
}

void CommunicatorService::reportCallRating(const QString& rating, CommunicatorServiceHandlerWithError handler)
{
    TAVLO_REQUIRE_COMPLETION_HANDLER(CommunicatorServiceHandlerWithError, handler);
    performOnThread([this, rating, handler = std::move(handler)] {
        const OptionalError error = handleResponseCode(CommunicatorWrapper::reportCallRating(rating));
        runOnMain([handler, error] { handler(error); });
    });
}

// Runs synchronously on the caller's thread, not on the service thread.
std::int32_t CommunicatorService::getUserType() { return CommunicatorWrapper::getUserType(); }

// ---- Reset and pictures -----------------------------------------------------------------

void CommunicatorService::resetService()
{
    const QString folder = applicationDirectory();
    // Runs on the caller's thread. An empty path or a missing folder leaves everything as it is.
    if (folder.isEmpty()) return;
    QDir dir(folder);
    if (!dir.exists()) return;
    // Every entry inside the folder is removed, hidden and system ones included, while the folder
    // itself stays. NoDotAndDotDot keeps "." and ".." out of the list, so the walk never reaches
    // the parent.
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) removeEntry(entry);
}

void CommunicatorService::getImage(const QString& pictureSpec, CommunicatorServiceHandlerWithImage handler)
{
    TAVLO_REQUIRE_COMPLETION_HANDLER(CommunicatorServiceHandlerWithImage, handler);
    // Images are loaded on a high-priority global queue instead of the service thread, so they do
    // not wait behind the service's queued core calls.
    globalQueue(DispatchQueuePriority::High).async([pictureSpec, handler = std::move(handler)] {
        const QImage image = CommunicatorWrapper::getImage(pictureSpec);
        runOnMain([handler, image] { handler(image); });
    });
}
