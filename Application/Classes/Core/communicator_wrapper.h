#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <string>

#include "Core/invitation_model.h"

struct velmora_communicator;

// The application's only adapter over the core interface: application strings, lists and
// numbers in, byte strings, vectors and integers to the core, and back. An instance owns
// one core (made on construction, released on destruction); the class methods need no core
// and do their work, blocking, on the caller's thread. No locks, no thread switches, and
// no exception from the core interface (it throws none).
class CommunicatorWrapper {
public:
    // The SIP port the application's core listens on, and the values of the default setters.
    static constexpr int kDefaultPort = 7013;
    static constexpr int kDefaultExternalPort = 8235;
    static constexpr int kDefaultRelayPingPeriod = 300;

    // Creates the core on this thread. A core that cannot be built leaves an empty handle,
    // whose start then answers 4.
    CommunicatorWrapper();
    // Releases the core, stopping it first when it still runs.
    ~CommunicatorWrapper();
    CommunicatorWrapper(const CommunicatorWrapper&) = delete;
    CommunicatorWrapper& operator=(const CommunicatorWrapper&) = delete;

    velmora_communicator* communicator() const { return communicator_; }

    // The core's start code: 0 this call started it; 3 it runs already; 5 a socket could
    // not be bound; 4 otherwise. Port 0 lets the system choose (see listeningPort).
    int startWithDefaultPortAndRunLocally();
    int startWithPortAndRunLocally(int port);
    int startWithPort(int port, bool runLocally);

    void setConnectivityToUnknown();
    void setConnectivityToOnline();
    void setConnectivityToOffline();
    // The port of the core's loopback SIP socket; 0 when it is not bound.
    int listeningPort() const;
    // Names the port the agent's SIP socket is bound to (0 withdraws it): the core hears
    // nothing else. The core interface's code: 0 done, 9 another user holds the port.
    int setAgentPort(int port);
    void addRouter(const QString& host);
    void setDefaultExternalPort();
    void setExternalPort(int port);
    int setDefaultRelayPingPeriod();
    int setRelayPingPeriod(int seconds);
    // The application's usage counters, in index order.
    void sendApplicationStatistics(const QList<quint64>& counters);
    // Shuts the core down gracefully; returns once its thread has ended.
    void stop();

    // ---- No core needed ---------------------------------------------------------------

    // Where the core keeps its files for the rest of the process (one data folder per
    // process, like the SIP user agent); an empty path puts back the default, "Tavlo" in
    // the user's data folder.
    static void setConfigurationDirectory(const QString& path);
    // The folder in force, ending in "/". Asking creates it, as the core does.
    static QString configurationDirectory();

    static QStringList allUsers();
    static int createUser(const QString& name);
    // 64 lower-case hexadecimal digits, or "" for an unknown user.
    static QString publickKeyForUser(const QString& name);
    // The public keys of the contacts the core keeps for the user.
    static QStringList contactsOfUser(const QString& name);
    static int signUpWithIdentity(const QString& identity);
    // On 0 the summoners of the identity go to the summons receiver (see below), each key
    // once, as invitations with didSummon set and summonedIdentity = identity.
    static int verifyIdentity(const QString& identity, const QString& code, const QString& user);
    static QString findUserWithIdentity(const QString& identity);
    static int findUserWithIdentity(const QString& identity, QString& publicKey);
    // One entry per identity, in order, "" where nothing was found.
    static QStringList findUsersWithIdentities(const QStringList& identities);
    // publicKeys must be empty, else std::invalid_argument "An empty mutable array must be
    // passed in." and nothing is called; the results are appended.
    static int findUsersWithIdentities(const QStringList& identities, QStringList& publicKeys);
    // The message is not passed on: this form always sends an empty one.
    // With 5, *unreachable (when given) says whether no server answered at all.
    static int inviteForUser(const QString& user, const QString& inviteePublicKey, const QString& inviteeIdentity,
                             const QString& customMessage, bool* unreachable = nullptr);
    static int inviteForUser(const QString& user, const QString& userIdentity, const QString& inviteePublicKey,
                             const QString& inviteeIdentity, const QString& customMessage,
                             bool* unreachable = nullptr);
    static InvitationModels pollForInvitationsForUser(const QString& user);
    // Imports as "default_user": 0, 7 refused, 4 failure.
    static int importUserWithEncodedUserRepresentation(const QByteArray& encodedUser);
    // The exported user (secret material), empty when the export failed. The core's copy
    // is overwritten with zeros before this returns; the caller wipes the one it gets
    // (wipeSecretBytes) once done with it.
    static QByteArray encodedRepresentationFromUser(const QString& user);
    static int reportCallRating(const QString& rating);
    static int setOnboardingState(std::int64_t state);
    static int getUserType();
    static int setUserType(int userType);
    // The UTF-8 bytes of the text; "" for a null text.
    static std::string sanitizeParameterString(const QString& text);
    // The picture of a picture spec ("identifier,key,size"), or a null image. The spec is
    // checked before anything is set aside for it: exactly three parts, a size from 1 to
    // the core's 32 MiB cap, and an identifier the core's rules allow.
    static QImage getImage(const QString& pictureSpec);

    // Overwrites the bytes with zeros when no other copy shares them.
    static void wipeSecretBytes(QByteArray& bytes);

    // Where the summoners found by a verification go (the invitation manager), with the
    // onboarding flag: true while the application has no main window. Called on the thread
    // of verifyIdentity; none set drops them.
    using SummonsReceiver = std::function<void(const InvitationModels& summoners, bool onboarding)>;
    static void setSummonsReceiver(SummonsReceiver receiver);
    // Set by the application shell when its main window controller comes and goes; read
    // from the service thread.
    static void setApplicationHasMainWindow(bool hasMainWindow);
    static bool applicationHasMainWindow();

private:
    velmora_communicator* communicator_ = nullptr;
};
