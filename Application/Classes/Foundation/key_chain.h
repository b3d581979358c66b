#pragma once

#include <QString>

#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

// The application's secret text items, each under a name ("com.velmora.tavlo.keychain.user",
// ...). Calls are synchronous; a store that cannot answer is logged and answers as empty.
class IKeyChain {
public:
    virtual ~IKeyChain() = default;

    // The text stored under the name; nullopt when there is none or the store failed.
    virtual std::optional<QString> stringForKey(const QString& key) = 0;
    // Stores the text under the name, replacing an older one. False when it could not.
    virtual bool setString(const QString& value, const QString& key) = 0;
    // Removes the item; true also when there was none. False when the store failed.
    virtual bool removeItemForKey(const QString& key) = 0;

    // Names the store in log lines.
    virtual QString describe() const = 0;
};

// The process's keychain, chosen like the core's settings-key store: the environment
// setting TAVLO_KEY_STORE ("secret-service", "file" or "memory") when given, else the file
// keyChainFilePath() when it exists, else the Secret Service when the session bus offers one,
// else that file (with one warning). An unknown setting is logged and gives the file.
class KeyChain {
public:
    static std::shared_ptr<IKeyChain> defaultKeychain();
    // For tests; null makes the next call choose again.
    static void replaceDefaultKeychain(std::shared_ptr<IKeyChain> keychain);
};

// "keychain.json" in the application folder.
QString keyChainFilePath();

// Items in the desktop's Secret Service (libsecret), one per name, labelled "Tavlo".
class SecretServiceKeyChain : public IKeyChain {
public:
    std::optional<QString> stringForKey(const QString& key) override;
    bool setString(const QString& value, const QString& key) override;
    bool removeItemForKey(const QString& key) override;
    QString describe() const override { return QStringLiteral("the Secret Service"); }
};

// Items as one JSON object in a file only its owner may read, for desktops without a
// Secret Service. The file is refused when it is a symbolic link, not a regular file, owned
// by another user or open to group or others; it is replaced whole on every change.
class FileKeyChain : public IKeyChain {
public:
    explicit FileKeyChain(QString path);

    std::optional<QString> stringForKey(const QString& key) override;
    bool setString(const QString& value, const QString& key) override;
    bool removeItemForKey(const QString& key) override;
    QString describe() const override { return path_; }

private:
    using Items = std::unordered_map<std::string, std::string>;
    // Nullopt (logged) when the file is there but refused or unreadable.
    std::optional<Items> read() const;
    bool write(const Items& items) const;

    std::mutex mutex_;
    QString path_;
};

// Items in memory, for tests, which can also make it fail as an unreachable store would.
class MemoryKeyChain : public IKeyChain {
public:
    std::optional<QString> stringForKey(const QString& key) override;
    bool setString(const QString& value, const QString& key) override;
    bool removeItemForKey(const QString& key) override;
    QString describe() const override { return QStringLiteral("memory"); }

    void setUnavailable(bool unavailable);
    // How many times the store was asked for an item.
    int readCount() const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, QString> items_;
    bool unavailable_ = false;
    int reads_ = 0;
};
