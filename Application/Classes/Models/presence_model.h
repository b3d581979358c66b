#pragma once

#include <QString>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

class PresenceModel;

// Told when a presence's online state changes; the contact model is the delegate of its
// presence.
class PresenceModelDelegate {
public:
    virtual ~PresenceModelDelegate() = default;
    virtual void presence(const PresenceModel& presence, std::int64_t status) = 0;
};

// The presence of one contact: the basic status text of its presence document and the
// online state derived from it. Received on the SIP library's thread and applied on a
// global queue, so its fields take a lock.
class PresenceModel {
public:
    PresenceModel() = default;
    PresenceModel(const PresenceModel&) = delete;
    PresenceModel& operator=(const PresenceModel&) = delete;

    // Stores the text, then the status: 1 exactly for "open", else 0 (none included).
    void setStatusWithString(const std::optional<QString>& statusString);
    std::optional<QString> statusString() const;

    // Tells the delegate only when the status changes.
    void setStatus(std::int64_t status);
    std::int64_t status() const;

    std::optional<QString> contactPublicKey() const;
    void setContactPublicKey(const std::optional<QString>& publicKey);

    std::shared_ptr<PresenceModelDelegate> delegate() const;
    void setDelegate(const std::weak_ptr<PresenceModelDelegate>& delegate);

    // "<key> is <status>.\n"
    QString description() const;

private:
    mutable std::mutex mutex_;
    std::optional<QString> statusString_;
    std::optional<QString> contactPublicKey_;
    std::int64_t status_ = 0;
    std::weak_ptr<PresenceModelDelegate> delegate_;
};
