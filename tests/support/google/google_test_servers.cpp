#include "support/google/google_test_servers.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrlQuery>

#include "support/google/people_reply.h"

namespace tavlo::test {

namespace {

QMap<QString, QString> formOf(const QByteArray& body)
{
    QMap<QString, QString> form;
    // Parses form-encoded bodies. '+' becomes a space before percent-decoding, so "%2B" still
    // decodes to a plus. Pairs without '=' are skipped, and a repeated key keeps its last value.
    for (const QByteArray& pair : body.split('&')) {
        const qsizetype equals = pair.indexOf('=');
        if (equals < 0) continue;
        auto decode = [](QByteArray text) { return QUrl::fromPercentEncoding(text.replace('+', ' ')); };
        form.insert(decode(pair.left(equals)), decode(pair.mid(equals + 1)));
    }
    return form;
}

LoopbackHttpReply json(int status, const QJsonObject& object)
{
    return {status, {{"Content-Type", "application/json"}}, QJsonDocument(object).toJson(QJsonDocument::Compact)};
}

}  // namespace

GoogleTestServers::GoogleTestServers()
    : oauth_([this](const LoopbackHttpRequest& request) {
          const QString path = request.url().path();
          if (path == QLatin1String("/auth")) return authorize(request);
          if (path == QLatin1String("/token")) return token(request);
          return LoopbackHttpReply{404, {}, {}};
      }),
      people_([this](const LoopbackHttpRequest& request) { return connections(request); }),
      photos_([this](const LoopbackHttpRequest& request) { return photo(request); })
{
}

QUrl GoogleTestServers::authorizationUrl() const { return QUrl(oauth_.origin().toString() + QStringLiteral("/auth")); }

QUrl GoogleTestServers::tokenUrl() const { return QUrl(oauth_.origin().toString() + QStringLiteral("/token")); }

void GoogleTestServers::grantTokensForTest(const QString& accessToken, const QString& refreshToken)
{
    accessToken_ = accessToken;
    refreshToken_ = refreshToken;
}

LoopbackHttpReply GoogleTestServers::authorize(const LoopbackHttpRequest& request)
{
    // state, challenge and redirect URI are stored even when the request is malformed, and a later
    // code exchange is checked against them.
    const QUrlQuery query(request.url());
    state_ = query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded);
    challenge_ = query.queryItemValue(QStringLiteral("code_challenge"), QUrl::FullyDecoded);
    redirectUri_ = query.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded);
    // A request is well formed only if it uses S256, carries a non-empty challenge and state,
    // names the expected client and asks for response_type code.
    const bool wellFormed = query.queryItemValue(QStringLiteral("code_challenge_method")) == QLatin1String("S256") &&
                            !challenge_.isEmpty() && !state_.isEmpty() &&
                            query.queryItemValue(QStringLiteral("client_id"), QUrl::FullyDecoded) == QLatin1String(clientIdentifier) &&
                            query.queryItemValue(QStringLiteral("response_type")) == QLatin1String("code");
    QUrl back(redirectUri_);
    QUrlQuery answer;
    // Refusals still redirect back, with an error instead of a code; both outcomes echo the state.
    if (denyAccess_ || !wellFormed) {
        answer.addQueryItem(QStringLiteral("error"), denyAccess_ ? QStringLiteral("access_denied") : QStringLiteral("invalid_request"));
    } else {
        answer.addQueryItem(QStringLiteral("code"), QString::fromLatin1(QUrl::toPercentEncoding(QLatin1String(authorizationCode))));
    }
    answer.addQueryItem(QStringLiteral("state"), QString::fromLatin1(QUrl::toPercentEncoding(state_)));
    // The query is already fully encoded, so StrictMode keeps it from being encoded a second time.
    back.setQuery(answer.query(QUrl::FullyEncoded), QUrl::StrictMode);
    return {302, {{"Location", back.toEncoded()}}, {}};
}

LoopbackHttpReply GoogleTestServers::tokenFailure(const QString& reason)
{
    // Counts the refusal and keeps its reason for tests, then answers 400 invalid_grant.
    ++tokenFailures_;
    lastTokenFailure_ = reason;
    return json(400, {{QStringLiteral("error"), QStringLiteral("invalid_grant")}, {QStringLiteral("error_description"), reason}});
}

LoopbackHttpReply GoogleTestServers::issueTokens(bool withRefreshToken)
{
    // Every issue raises the serial. The first exchange gives access-token-1 and refresh-token-1;
    // a refresh then gives access-token-2 and keeps refresh-token-1. The earlier access token
    // stops working.
    ++tokenSerial_;
    accessToken_ = QStringLiteral("access-token-%1").arg(tokenSerial_);
    QJsonObject reply{{QStringLiteral("access_token"), accessToken_},
                      {QStringLiteral("expires_in"), accessTokenLifetime_},
                      {QStringLiteral("token_type"), QStringLiteral("Bearer")}};
    if (withRefreshToken) {
        refreshToken_ = QStringLiteral("refresh-token-%1").arg(tokenSerial_);
        reply.insert(QStringLiteral("refresh_token"), refreshToken_);
    }
    return json(200, reply);
}

LoopbackHttpReply GoogleTestServers::token(const LoopbackHttpRequest& request)
{
    const auto form = formOf(request.body);
    // Client credentials are checked first, so a bad client fails before the grant is counted.
    if (form.value(QStringLiteral("client_id")) != QLatin1String(clientIdentifier) ||
        form.value(QStringLiteral("client_secret")) != QLatin1String(clientSecret))
        return tokenFailure(QStringLiteral("client"));
    const QString grant = form.value(QStringLiteral("grant_type"));
    if (grant == QLatin1String("authorization_code")) {
        // Counted before validation, so failed exchanges are included.
        ++codeExchanges_;
        if (form.value(QStringLiteral("code")) != QLatin1String(authorizationCode))
            return tokenFailure(QStringLiteral("code arrived as ") + form.value(QStringLiteral("code")));
        // S256 check: the base64url encoding, without padding, of SHA-256 over the verifier must
        // equal the challenge stored by authorize.
        const QByteArray proof = QCryptographicHash::hash(form.value(QStringLiteral("code_verifier")).toLatin1(), QCryptographicHash::Sha256)
                                     .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
        if (challenge_.isEmpty() || QString::fromLatin1(proof) != challenge_) return tokenFailure(QStringLiteral("PKCE verifier"));
        if (form.value(QStringLiteral("redirect_uri")) != redirectUri_) return tokenFailure(QStringLiteral("redirect_uri"));
        return issueTokens(true);
    }
    if (grant == QLatin1String("refresh_token")) {
        ++refreshes_;
        // Only the most recently issued refresh token is accepted.
        if (refreshToken_.isEmpty() || form.value(QStringLiteral("refresh_token")) != refreshToken_)
            return tokenFailure(QStringLiteral("refresh token"));
        return issueTokens(false);
    }
    return tokenFailure(QStringLiteral("grant_type"));
}

LoopbackHttpReply GoogleTestServers::connections(const LoopbackHttpRequest& request)
{
    // Every people request, photos included, needs the current access token as a bearer.
    if (accessToken_.isEmpty() || request.headers.value("authorization") != "Bearer " + accessToken_.toLatin1())
        return json(401, {{QStringLiteral("error"), QJsonObject{{QStringLiteral("status"), QStringLiteral("UNAUTHENTICATED")}}}});
    const QUrl url = request.url();
    if (url.path().startsWith(QLatin1String("/photo/"))) return photo(request);
    if (url.path() != QLatin1String("/v1/people/me/connections")) return {404, {}, {}};
    const QUrlQuery query(url);
    // The people list is split in two pages; with peopleCount_ 5, the first page holds 2 and the
    // second 3.
    const int firstPage = peopleCount_ / 2;
    if (query.queryItemValue(QStringLiteral("pageToken")).isEmpty())
        return {200, {{"Content-Type", "application/json"}}, peopleReply(0, firstPage, QStringLiteral("page/2+"), photoUrl_)};
    // The second page is served only for exactly this decoded token; any other token gets 400.
    if (query.queryItemValue(QStringLiteral("pageToken"), QUrl::FullyDecoded) == QLatin1String("page/2+"))
        return {200, {{"Content-Type", "application/json"}}, peopleReply(firstPage, peopleCount_ - firstPage, QString(), photoUrl_)};
    return json(400, {{QStringLiteral("error"), QStringLiteral("bad page token")}});
}

LoopbackHttpReply GoogleTestServers::photo(const LoopbackHttpRequest&)
{
    // The request is ignored; every photo gets the same body.
    return {200, {{"Content-Type", "image/png"}}, photoBody_};
}

struct SimulatedBrowser::Impl {
    QNetworkAccessManager network;
};

SimulatedBrowser::SimulatedBrowser() : impl_(std::make_unique<Impl>()) {}

SimulatedBrowser::~SimulatedBrowser() = default;

bool SimulatedBrowser::open(const QUrl& url)
{
    ++opened_;
    QNetworkRequest page(url);
    // Redirects are not followed automatically, so the Location of the 302 can be checked before
    // it is requested.
    page.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* reply = impl_->network.get(page);
    QObject::connect(reply, &QNetworkReply::finished, reply, [this, reply] {
        // deleteLater, because the reply is still in use by the signal being handled.
        reply->deleteLater();
        const QUrl location = QUrl::fromEncoded(reply->rawHeader("Location"));
        if (!location.isValid() || location.host() != QLatin1String("127.0.0.1")) return;
        QNetworkReply* back = impl_->network.get(QNetworkRequest(location));
        QObject::connect(back, &QNetworkReply::finished, back, [this, back] {
            back->deleteLater();
            redirectAnswer_ = back->readAll();
            // Set only after the body arrives, and only while the event loop runs; open() itself
            // returns true without waiting.
            redirected_ = true;
        });
    });
    return true;
}

void SimulatedBrowser::openDirect(const QUrl& url)
{
    // Unlike open(), this follows no redirect, does not count opened_, and stores the page itself
    // as the redirect answer.
    QNetworkReply* reply = impl_->network.get(QNetworkRequest(url));
    QObject::connect(reply, &QNetworkReply::finished, reply, [this, reply] {
        reply->deleteLater();
        redirectAnswer_ = reply->readAll();
        redirected_ = true;
    });
}

}  // namespace tavlo::test
