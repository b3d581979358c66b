#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

#include "Foundation/error.h"

class GoogleAuthentication;
class QObject;
template <class Base>
class CheckedTokenReplyHandler;
class QOAuthHttpServerReplyHandler;

// One sign-in of the Google account: the authorisation page opened in the user's browser,
// a listener on 127.0.0.1 for the redirect back, the state and a PKCE (S256) proof tied to
// this attempt, and the exchange of the code for tokens. Main thread only.
class GoogleSignIn {
public:
    using BrowserOpener = std::function<bool(const QUrl&)>;
    using WebRequestHandler = std::function<void(const QUrl&)>;
    // Called once, from the event loop, never from inside start().
    using FinishedHandler = std::function<void(OptionalError)>;

    GoogleSignIn(std::shared_ptr<GoogleAuthentication> authentication, BrowserOpener openBrowser,
                 WebRequestHandler webRequestHandler, FinishedHandler finishedHandler);
    ~GoogleSignIn();
    GoogleSignIn(const GoogleSignIn&) = delete;
    GoogleSignIn& operator=(const GoogleSignIn&) = delete;

    // Opens the listener and the browser once; later calls do nothing.
    void start();
    bool isStarted() const { return started_; }
    // The authorisation page, once started.
    QUrl webRequest() const { return webRequest_; }
    // Where the browser is sent back to, once started.
    QUrl redirectUri() const;

private:
    void finish(OptionalError error);

    std::shared_ptr<GoogleAuthentication> authentication_;
    BrowserOpener openBrowser_;
    WebRequestHandler webRequestHandler_;
    FinishedHandler finishedHandler_;
    std::unique_ptr<QObject> context_;
    CheckedTokenReplyHandler<QOAuthHttpServerReplyHandler>* listener_ = nullptr;
    QByteArray codeVerifier_;
    QUrl webRequest_;
    bool started_ = false;
    bool finished_ = false;
};
