#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QOAuth2AuthorizationCodeFlow>
#include <QOAuthHttpServerReplyHandler>
#include <QOAuthOobReplyHandler>

#include <functional>

#include "Foundation/error.h"

// The authorisation-code flow, with its status reachable so a failed token request does not
// leave it refusing every later refresh.
class GoogleAuthorizationFlow : public QOAuth2AuthorizationCodeFlow {
public:
    using QOAuth2AuthorizationCodeFlow::QOAuth2AuthorizationCodeFlow;
    using QAbstractOAuth::setStatus;
};

// A reply handler that reports failed token requests, which the flow itself drops in
// silence: an HTTP or network error, or a reply without an access token.
template <class Base>
class CheckedTokenReplyHandler : public Base {
public:
    using Base::Base;
    std::function<void(const Error&)> onFailure;

protected:
    void networkReplyFinished(QNetworkReply* reply) override
    {
        const QByteArray body = reply->peek(reply->bytesAvailable());
        const QJsonObject object = QJsonDocument::fromJson(body).object();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const bool ok = reply->error() == QNetworkReply::NoError && status >= 200 && status <= 299 &&
                        !object.value(QLatin1String("access_token")).toString().isEmpty();
        if (ok) {
            Base::networkReplyFinished(reply);
            return;
        }
        Error error = makeError(object.value(QLatin1String("error")).toString(),
                                object.value(QLatin1String("error_description")).toString());
        if (status != 0) error.userInfo.insert(QStringLiteral("statusCode"), status);
        if (onFailure) onFailure(error);
    }

private:
    static Error makeError(const QString& code, const QString& description);
};

Error googleAuthenticationError(const QString& error, const QString& description);

template <class Base>
Error CheckedTokenReplyHandler<Base>::makeError(const QString& code, const QString& description)
{
    return googleAuthenticationError(code.isEmpty() ? QStringLiteral("token_request_failed") : code, description);
}

using GoogleRefreshReplyHandler = CheckedTokenReplyHandler<QOAuthOobReplyHandler>;
using GoogleRedirectReplyHandler = CheckedTokenReplyHandler<QOAuthHttpServerReplyHandler>;
