#pragma once

#include "Core/contacts_coordinator.h"
#include "Core/core_data_manager.h"

#include "app/support/app_wait.h"
#include "app/support/model_keys.h"
#include "support/temp_dir.h"

#include <QString>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>

namespace tavlo::test {

// Starts an operation with a handler that records its arguments, then runs the main loop
// until the handler has been called (the test fails after the deadline).
template <typename... Args, typename Start>
std::tuple<Args...> await_handler(Start&& start)
{
    // Shared with the handler: one that comes after the deadline must not write to a frame
    // that has gone.
    struct answer {
        std::tuple<Args...> result{};
        bool called = false;
    };
    const auto got = std::make_shared<answer>();
    start([got](const Args&... args) {
        got->result = std::tuple<Args...>(args...);
        got->called = true;
    });
    // A generous bound: a store writing hundreds of rows under a sanitizer on a loaded
    // machine takes well over the usual ten seconds, and success ends the wait at once.
    EXPECT_TRUE(spin_until([&] { return got->called; }, std::chrono::seconds(60))) << "the handler was never called";
    return got->result;
}

// A store in a temporary application folder, with a coordinator over it.
class StoreFixture : public ::testing::Test {
protected:
    QString folder() const { return QString::fromStdString(dir_.str()); }
    QString storePath() const { return folder() + QLatin1Char('/') + QLatin1String(kStoreFileName); }

    // Opens the store at once (the first operation opens it).
    void openStore() { ASSERT_EQ(store->performAndWait([](StoreTransaction&) {}), std::nullopt); }

    // A value read straight from the file with a connection of its own.
    std::optional<qint64> rawInteger(const char* sql) const
    {
        sqlite3* db = nullptr;
        std::optional<qint64> value;
        if (sqlite3_open_v2(storePath().toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW)
                value = sqlite3_column_int64(statement, 0);
            sqlite3_finalize(statement);
        }
        sqlite3_close(db);
        return value;
    }
    qint64 rowCount() const { return rawInteger("SELECT count(*) FROM Contact").value_or(-1); }

    temp_dir dir_;
    std::shared_ptr<CoreDataManager> store = std::make_shared<CoreDataManager>(storePath());
    std::shared_ptr<ContactsCoordinator> coordinator = std::make_shared<ContactsCoordinator>(store);
};

// A keyed contact of a new key with a nickname and identity.
inline ContactModelPtr new_contact(const std::optional<QString>& nickname = std::nullopt,
                                   const std::optional<QString>& identity = std::nullopt)
{
    auto contact = ContactModel::modelForPublicKey(fresh_public_key());
    contact->setNickname(nickname);
    contact->setIdentity(identity);
    return contact;
}

}  // namespace tavlo::test
