#pragma once

#include <QRandomGenerator>
#include <QString>

#include <atomic>

namespace tavlo::test {

// A public key no other test of the process uses: the models' tables live as long as the
// process, so each test picks keys of its own.
inline QString fresh_public_key()
{
    static std::atomic<quint64> counter{0};
    const quint64 salt = QRandomGenerator::global()->generate64();
    return QStringLiteral("%1%2%3%4")
        .arg(counter.fetch_add(1) + 1, 16, 16, QLatin1Char('0'))
        .arg(salt, 16, 16, QLatin1Char('0'))
        .arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0'))
        .arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0'));
}

// An e-mail identity no other test uses.
inline QString fresh_identity(const QString& prefix = QStringLiteral("email:"))
{
    return prefix + fresh_public_key().left(12) + (prefix == QLatin1String("email:") ? QStringLiteral("@example.org") : QString());
}

}  // namespace tavlo::test
