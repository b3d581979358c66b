/*
 * Serves HTTPS on loopback from the main thread's event loop. The constructor loads the test leaf
 * certificate and key, listens on a port the system picks, and passes each accepted socket to
 * serve. serve keeps a byte buffer for each socket and cuts whole requests out of it using the
 * header end and Content-Length. Each request is appended to requests_ and then given to the
 * handler, and the reply is written back with a computed Content-Length.
 * trustTestCertificateAuthority changes the process-wide default TLS configuration instead of
 * touching any server.
 */
#include "support/google/loopback_https_server.h"

#include <QFile>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>

#include "support/https/tls_fixtures.h"

namespace tavlo::test {

namespace {

// Reads a fixture's bytes from the TLS fixture directory; the result is empty when the file cannot
// be opened.
QByteArray readFixture(const char* name)
{
    QFile file(QString::fromStdString(tls_fixture_path(name)));
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

// Reason phrase for the status line; any status other than these five gets the generic "Status".
QByteArray reasonOf(int status)
{
    switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    default: return "Status";
    }
}

}  // namespace

LoopbackHttpsServer::LoopbackHttpsServer(Handler handler) : handler_(std::move(handler)), server_(std::make_unique<QSslServer>())
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificateChain(QSslCertificate::fromData(readFixture("leaf.pem")));
    configuration.setPrivateKey(QSslKey(readFixture("leaf.key"), QSsl::Ec));
    // Connecting clients are not asked for a certificate.
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    server_->setSslConfiguration(configuration);
    // Each signal drains every queued connection, since one signal can stand for several sockets;
    // the lambda captures this, which is one reason copying is deleted.
    QObject::connect(server_.get(), &QTcpServer::pendingConnectionAvailable, server_.get(), [this] {
        while (QTcpSocket* socket = server_->nextPendingConnection()) serve(socket);
    });
    // Port 0 lets the system choose; port() and origin() report the chosen port after this.
    server_->listen(QHostAddress(QHostAddress::LocalHost), 0);
}

LoopbackHttpsServer::~LoopbackHttpsServer() { server_->close(); }

quint16 LoopbackHttpsServer::port() const { return server_->serverPort(); }

QUrl LoopbackHttpsServer::origin() const { return QUrl(QStringLiteral("https://127.0.0.1:%1").arg(port())); }

void LoopbackHttpsServer::trustTestCertificateAuthority()
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificates(QSslCertificate::fromData(readFixture("ca.pem")));
    QSslConfiguration::setDefaultConfiguration(configuration);
}

void LoopbackHttpsServer::serve(QTcpSocket* socket)
{
    // Parenting ties any still-open socket's lifetime to the QSslServer; sockets that disconnect
    // delete themselves through deleteLater.
    socket->setParent(server_.get());
    // Per-connection buffer kept alive by the lambda, so bytes from several readyRead signals add
    // up until a request is whole.
    auto buffer = std::make_shared<QByteArray>();
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
        buffer->append(socket->readAll());
        // Loops so that several requests arriving in one read are each answered.
        for (;;) {
            const qsizetype headerEnd = buffer->indexOf("\r\n\r\n");
            if (headerEnd < 0) return;
            LoopbackHttpRequest request;
            // Splitting on '\n' leaves a trailing '\r' on each line, which trimmed() removes.
            const QList<QByteArray> lines = buffer->left(headerEnd).split('\n');
            const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
            request.method = requestLine.value(0);
            request.target = requestLine.value(1);
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const qsizetype colon = lines[i].indexOf(':');
                // Names are lower-cased; a repeated header keeps its last value, and lines with no
                // colon or a leading colon are skipped.
                if (colon > 0) request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
            }
            // No Content-Length means no body. For example, a header end at 100 with length 20
            // needs 124 buffered bytes before the request is taken.
            const qsizetype length = request.headers.value("content-length", "0").toLongLong();
            if (buffer->size() < headerEnd + 4 + length) return;
            request.body = buffer->mid(headerEnd + 4, length);
            // Drops the consumed request so the next pass starts at the following one.
            buffer->remove(0, headerEnd + 4 + length);
            requests_.push_back(request);

            const LoopbackHttpReply reply = handler_(request);
            QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonOf(reply.status) + "\r\n";
            for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
            // Content-Length always comes from the body, after the handler's own headers.
            out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n\r\n" + reply.body;
            socket->write(out);
        }
    });
}

}  // namespace tavlo::test
