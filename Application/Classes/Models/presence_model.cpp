/*
 * Holds one contact's presence text, public key and online status under a mutex and reports status
 * changes to a weakly held delegate. setStatusWithString stores the text, then goes through
 * setStatus, which tells the delegate only when the value actually changes.
 */
#include "Models/presence_model.h"

void PresenceModel::setStatusWithString(const std::optional<QString>& statusString)
{
    {
        // Scoped so the lock is released before setStatus, which locks the same non-recursive
        // mutex itself.
        std::lock_guard<std::mutex> guard(mutex_);
        statusString_ = statusString;
    }
    // The comparison is case-sensitive: "Open", "closed" or a null text all give 0.
    setStatus(statusString && *statusString == QLatin1String("open") ? 1 : 0);
}

std::optional<QString> PresenceModel::statusString() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return statusString_;
}

void PresenceModel::setStatus(std::int64_t status)
{
    std::shared_ptr<PresenceModelDelegate> delegate;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // A repeated value returns here, so a second "open" notifies nobody.
        if (status_ == status) return;
        status_ = status;
        // Taken while the lock is held, together with the new status; null once the delegate has
        // been destroyed, in which case nobody is told.
        delegate = delegate_.lock();
    }
    // Outside the lock: the delegate posts a notification whose observers may read us.
    if (delegate) delegate->presence(*this, status);
}

std::int64_t PresenceModel::status() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return status_;
}

std::optional<QString> PresenceModel::contactPublicKey() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return contactPublicKey_;
}

void PresenceModel::setContactPublicKey(const std::optional<QString>& publicKey)
{
    std::lock_guard<std::mutex> guard(mutex_);
    contactPublicKey_ = publicKey;
}

std::shared_ptr<PresenceModelDelegate> PresenceModel::delegate() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return delegate_.lock();
}

void PresenceModel::setDelegate(const std::weak_ptr<PresenceModelDelegate>& delegate)
{
    std::lock_guard<std::mutex> guard(mutex_);
    delegate_ = delegate;
}

QString PresenceModel::description() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    // Missing values print as "(null)", e.g. "(null) is open.\n".
    return QStringLiteral("%1 is %2.\n")
        .arg(contactPublicKey_.value_or(QStringLiteral("(null)")), statusString_.value_or(QStringLiteral("(null)")));
}
