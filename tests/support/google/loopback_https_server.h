#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QUrl>

#include <functional>
#include <memory>
#include <vector>

class QSslServer;
class QTcpSocket;

namespace tavlo::test {

struct LoopbackHttpRequest {
    QByteArray method;
    QByteArray target;                     // path and query as sent
    QMap<QByteArray, QByteArray> headers;  // names in lower case
    QByteArray body;

    QUrl url() const { return QUrl(QString::fromLatin1(target)); }
};

struct LoopbackHttpReply {
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
};

// An HTTPS/1.1 server on 127.0.0.1 at a port of the system's choice, with the test CA's
// leaf certificate, served by the main thread's event loop. Records every request.
class LoopbackHttpsServer {
public:
    using Handler = std::function<LoopbackHttpReply(const LoopbackHttpRequest&)>;

    explicit LoopbackHttpsServer(Handler handler);
    ~LoopbackHttpsServer();
    LoopbackHttpsServer(const LoopbackHttpsServer&) = delete;
    LoopbackHttpsServer& operator=(const LoopbackHttpsServer&) = delete;

    quint16 port() const;
    // "https://127.0.0.1:<port>"
    QUrl origin() const;
    const std::vector<LoopbackHttpRequest>& requests() const { return requests_; }

    // Makes the process's TLS clients trust the test CA.
    static void trustTestCertificateAuthority();

private:
    void serve(QTcpSocket* socket);

    Handler handler_;
    std::unique_ptr<QSslServer> server_;
    std::vector<LoopbackHttpRequest> requests_;
};

}  // namespace tavlo::test
