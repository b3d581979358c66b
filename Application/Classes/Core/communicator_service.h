#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "Foundation/completion_handlers.h"
#include "Core/invitation_model.h"
#include "Core/threaded_service.h"

class Timer;

// In the user info of an invitation's error (code 5): true when no registration server
// answered at all, so the invitation may go again later; absent when a server refused it.
inline constexpr const char CommunicatorServiceServerUnreachableKey[] = "CommunicatorServiceServerUnreachableKey";

using CommunicatorServiceHandlerWithInvitations = std::function<void(const InvitationModels& invitations)>;
// A picture, or a null image when there is none.
using CommunicatorServiceHandlerWithImage = std::function<void(const QImage& image)>;

// The facade for the core interface's calls that need no running core: the user and its
// key, sign-up and verification, lookups, invitations, the export and import of the user,
// the onboarding state, the user type and the call rating. They open the core's settings
// or run blocking exchanges with the registration server, one at a time, on the service
// thread ("communicator-service"), which runs from construction until the service goes.
// Invitations are polled there too; pictures are fetched on the global high-priority queue.
class CommunicatorService : public ThreadedService {
public:
    static constexpr std::chrono::milliseconds kDefaultInvitationPollInterval{60000};

    static std::shared_ptr<CommunicatorService> sharedService();
    // Puts a test's instance in place of the shared one; null brings the default back.
    static void replaceSharedService(std::shared_ptr<CommunicatorService> service);

    CommunicatorService();
    ~CommunicatorService() override;

    QString errorDomain() const override;
    double threadTimerInterval() const override { return 0.5; }

    // The application's folder: the core's configuration directory and what resetService
    // empties, for the whole process. An empty path puts back the default, "Tavlo" in the
    // user's data folder.
    static void setApplicationDirectory(const QString& path);
    // The folder in force (without a trailing "/"); asking does not create it.
    static QString applicationDirectory();

    // The period of invitation polling, read when polling starts.
    void setInvitationPollInterval(std::chrono::milliseconds interval);

    void getAllUsersWithCompletionHandler(CommunicatorServiceHandlerWithUsers handler);
    // Always for the user "default_user".
    void createUserwithCompletionHandler(CommunicatorServiceHandlerWithError handler);
    void publicKeyForUser(const QString& user, CommunicatorServiceHandlerWithPublicKey handler);
    void signUpWithIdentity(const QString& identity, CommunicatorServiceHandlerWithError handler);
    void verifyIdentity(const QString& identity, const QString& verification, const QString& user,
                        CommunicatorServiceHandlerWithError handler);
    void findPublicKeyWithIdentity(const QString& identity, CommunicatorServiceHandlerWithPublicKey handler);
    void findPublicKeysWithIdentities(const QStringList& identities, CommunicatorServiceHandlerWithPublicKeys handler);
    // The key registered for the identity ("" where none) with the lookup's result code: 0
    // found, 2 not registered, 5 no registration server answered, 6 invalid identity, 7 no
    // results; so that "not on Tavlo" and "nobody could tell" can be told apart.
    using HandlerWithPublicKeyAndStatus = std::function<void(const QString& publicKey, int status)>;
    void lookUpPublicKeyWithIdentity(const QString& identity, HandlerWithPublicKeyAndStatus handler);
    // Sends an empty message whatever customMessage holds.
    void inviteForUser(const QString& user, const QString& inviteePublicKey, const QString& inviteeIdentity,
                       const QString& customMessage, CommunicatorServiceHandlerWithError handler);
    void inviteForUser(const QString& user, const QString& userIdentity, const QString& inviteePublicKey,
                       const QString& inviteeIdentity, const QString& customMessage,
                       CommunicatorServiceHandlerWithError handler);
    void importUserWithEncodedUserRepresentation(const QByteArray& encodedUser, CommunicatorServiceHandlerWithError handler);
    // The exported user is secret: it is made only for this request, never logged, and the
    // service's copy is wiped once the handler returns (a copy the handler keeps is its own).
    void encodedRepresentationFromUser(const QString& user, CommunicatorServiceHandlerWithEncodedRepresentation handler);
    void setOnboardingState(std::int64_t state, CommunicatorServiceHandlerWithError handler);
    // Without a handler: nothing happens and nothing is raised.
    void setUserType(std::int32_t userType, CommunicatorServiceHandlerWithError handler);
    void reportCallRating(const QString& rating, CommunicatorServiceHandlerWithError handler);

    // Polls at once, then on every tick, on the service thread; the handler gets each
    // poll's invitations, also an empty list. While polling runs, another start changes
    // nothing (its handler is not even looked at). A null user polls nothing.
    void startPollingForInvitationsForUser(const QString& user, CommunicatorServiceHandlerWithInvitations handler);
    // Ends the ticks; a poll already running still reports.
    void stopPollingForInvitationsForUser();

    // Synchronously, on the caller's thread.
    std::int32_t getUserType();
    // Removes everything inside the application folder, synchronously on the caller's
    // thread; the folder stays, errors are skipped, links are removed, never followed.
    void resetService() override;

    void getImage(const QString& pictureSpec, CommunicatorServiceHandlerWithImage handler);

protected:
    void threadWillEnd() override;

private:
    void threadStartPollInvitationsForUser(const QString& user, const CommunicatorServiceHandlerWithInvitations& handler);
    void threadPollInvitationsForUser(const QString& user, const CommunicatorServiceHandlerWithInvitations& handler);
    // The error of an invitation's result code, marked when no server answered.
    OptionalError invitationError(int code, bool unreachable) const;

    std::atomic<bool> polling_{false};
    std::atomic<std::int64_t> pollIntervalMs_{kDefaultInvitationPollInterval.count()};
    std::shared_ptr<Timer> pollInvitationsTimer_;  // service thread only
};
