/*
 * Runs one OAuth authorisation-code sign-in with PKCE through the shared authentication's flow,
 * with a loopback listener catching the browser's redirect. start() wires the listener, the state,
 * the challenge and verifier, and the flow's signals, then calls grant(). Every outcome (flow
 * error, grant, browser failure, timeout, token failure) goes to finish(), which keeps only the
 * first and reports it from the event loop. context_ owns the connections and timers, and the
 * destructor undoes what start() installed on the shared flow.
 */
#include "Core/Google/google_sign_in.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QTimer>
#include <QUrlQuery>

#include <array>

#include "Core/Google/google_authentication.h"
#include "Core/Google/google_authorization_flow.h"
#include "Core/Google/google_contacts_service.h"

namespace {

// Returns base64url text of that many random bytes, without padding: 24 bytes give 32 characters
// and 32 bytes give 43. The generator fills whole 32-bit words, so the byte count must be a
// multiple of four, as both callers' values are.
QByteArray randomUrlSafeText(std::size_t bytes)
{
    QByteArray random(static_cast<qsizetype>(bytes), Qt::Uninitialized);
    QRandomGenerator::system()->generate(reinterpret_cast<quint32*>(random.data()),
                                         reinterpret_cast<quint32*>(random.data() + random.size()));
    return random.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

}  // namespace

GoogleSignIn::GoogleSignIn(std::shared_ptr<GoogleAuthentication> authentication, BrowserOpener openBrowser,
                           WebRequestHandler webRequestHandler, FinishedHandler finishedHandler)
    : authentication_(std::move(authentication)),
      openBrowser_(std::move(openBrowser)),
      webRequestHandler_(std::move(webRequestHandler)),
      finishedHandler_(std::move(finishedHandler)),
      context_(std::make_unique<QObject>())
{
}

GoogleSignIn::~GoogleSignIn()
{
    // Dropping the context first disconnects the flow's signals and cancels pending timers, so no
    // lambda holding this runs during or after the teardown below.
    context_.reset();
    // Nothing was installed on the shared flow unless start() got past the client identifier
    // check.
    if (!listener_) return;
    auto& flow = authentication_->flow();
    flow.setModifyParametersFunction(nullptr);
    authentication_->restoreDefaultReplyHandler();
    listener_->onFailure = nullptr;
    listener_->close();
}

QUrl GoogleSignIn::redirectUri() const { return listener_ ? QUrl(listener_->callback()) : QUrl(); }

void GoogleSignIn::start()
{
    if (started_) return;
    started_ = true;
    if (authentication_->configuration().clientIdentifier.isEmpty()) {
        finish(googleError(GDataServiceErrorClientIdentifierMissing,
                           QStringLiteral("No Google client identifier is set, so Google contacts cannot be imported")));
        return;
    }

    // Port 0 lets the system pick a free port; redirectUri reports the one chosen.
    listener_ = new GoogleRedirectReplyHandler(QHostAddress(QHostAddress::LocalHost), 0);
    // The handler is installed before the listening check, so the destructor's cleanup also covers
    // a listener that failed to open.
    authentication_->setReplyHandler(listener_);
    if (!listener_->isListening()) {
        finish(googleError(GDataServiceErrorNetwork, QStringLiteral("Cannot listen for the sign-in's redirect on 127.0.0.1")));
        return;
    }
    listener_->setCallbackText(QStringLiteral("Signed in. You can close this page and return to Tavlo."));
    listener_->onFailure = [this](const Error& error) { authentication_->tokenRequestFailed(error); };

    auto& flow = authentication_->flow();
    authentication_->setTokenFailureHandler([this](const Error& error) { finish(error); });
    flow.setState(QString::fromLatin1(randomUrlSafeText(24)));
    // The verifier is 43 characters, the shortest PKCE accepts. The challenge is its SHA-256
    // digest, base64url-encoded without padding.
    codeVerifier_ = randomUrlSafeText(32);
    const QByteArray challenge = QCryptographicHash::hash(codeVerifier_, QCryptographicHash::Sha256)
                                     .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    flow.setModifyParametersFunction([this, challenge](QAbstractOAuth::Stage stage, QMultiMap<QString, QVariant>* parameters) {
        if (stage == QAbstractOAuth::Stage::RequestingAuthorization) {
            parameters->insert(QStringLiteral("code_challenge"), QString::fromLatin1(challenge));
            parameters->insert(QStringLiteral("code_challenge_method"), QStringLiteral("S256"));
        } else if (stage == QAbstractOAuth::Stage::RequestingAccessToken) {
            parameters->insert(QStringLiteral("code_verifier"), QString::fromLatin1(codeVerifier_));
            // The listener leaves delimiters such as "/" encoded in the code and the flow
            // encodes it again, so the code Google gave ("4/0A...") would come back altered.
            const auto code = parameters->find(QStringLiteral("code"));
            // Decoding twice and encoding once gives the same text from a raw, encoded or doubly
            // encoded code: "4/0A", "4%2F0A" and "4%252F0A" all end as "4%2F0A".
            if (code != parameters->end()) {
                const QString once = QUrl::fromPercentEncoding(code.value().toString().toUtf8());
                const QString exact = QUrl::fromPercentEncoding(once.toUtf8());
                code.value() = QString::fromLatin1(QUrl::toPercentEncoding(exact));
            }
        }
    });

    QObject::connect(&flow, &QAbstractOAuth2::error, context_.get(),
                     [this](const QString& error, const QString& description, const QUrl&) {
                         finish(googleAuthenticationError(error, description));
                     });
    QObject::connect(&flow, &QAbstractOAuth::granted, context_.get(), [this] { finish(std::nullopt); });
    QObject::connect(&flow, &QAbstractOAuth::authorizeWithBrowser, context_.get(), [this](const QUrl& url) {
        webRequest_ = url;
        if (webRequestHandler_) webRequestHandler_(url);
        // An opener that returns false ends the sign-in. With no opener at all, the page is only
        // handed to webRequestHandler_.
        if (openBrowser_ && !openBrowser_(url)) {
            finish(googleError(GDataServiceErrorNetwork, QStringLiteral("Cannot open the browser for the Google sign-in")));
            return;
        }
        // A browser that is closed, or a page left alone, never comes back.
        QTimer::singleShot(authentication_->configuration().signInTimeout, context_.get(), [this] {
            finish(googleError(GDataServiceErrorSignInTimedOut,
                               QStringLiteral("The browser did not come back from the Google sign-in in time")));
        });
    });
    flow.grant();
}

void GoogleSignIn::finish(OptionalError error)
{
    // Only the first outcome counts; later errors, a late grant or the timeout are dropped.
    if (finished_) return;
    finished_ = true;
    authentication_->setTokenFailureHandler(nullptr);
    // The report is deferred through context_, so the handler never runs inside start(). It is
    // skipped if the sign-in is destroyed before the event loop gets to it.
    QTimer::singleShot(0, context_.get(), [this, error] {
        // Nothing more may arrive at the redirect port once the sign-in has ended.
        if (listener_) listener_->close();
        // The handler may release this sign-in.
        const auto handler = finishedHandler_;
        if (handler) handler(error);
    });
}
