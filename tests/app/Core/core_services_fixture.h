/*
 * Sets up a test world for core services: each test gets its own data folder, an in-memory
 * settings key store, and a core configuration whose registration, picture and statistics
 * addresses all point at one loopback test server. TearDown undoes each SetUp step in roughly
 * reverse order, so no state reaches the next test. posted_notifications records the user info of
 * every notification with a given name on the default centre, guarded by a mutex because delivery
 * happens on the posting thread.
 */
#pragma once

#include <QString>
#include <QVariant>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "Foundation/notification_center.h"
#include "Core/communicator_service.h"
#include "core/foundation/core_config.h"
#include "core/platform/key_store.h"
#include "core/platform/memory_key_store.h"
#include "core/settings/settings_key.h"
#include "support/https/quick_transfers.h"
#include "support/https/registration_test_server.h"
#include "support/loopback_config.h"
#include "support/temp_dir.h"

// A data folder of its own, a settings key in memory, and a core that reaches nothing but
// the loopback registration server the fixture starts (which also serves pictures).
class core_services_test : public testing::Test {
protected:
    void SetUp() override
    {
        CommunicatorService::setApplicationDirectory(folder());
        set_settings_key_store(std::make_shared<memory_key_store>());
        // Called after the new store is installed, so any key held from an earlier test is
        // dropped.
        forget_settings_encryption_key();
        core_config config = tavlo::test::loopback_config();
        config.ca_certificates_pem = tavlo::test::test_ca_pem();
        config.registration_url = server.base_url();
        config.picture_store_url = server.base_url();
        config.statistics_url = server.base_url();
        // The server's signing public key is what lets certificates it issues verify under this
        // configuration.
        config.certificate_signing_key = tavlo::test::registration_test_server::signing_public_key();
        set_core_config(config);
        tavlo::test::set_quick_transfer_limits();
    }

    void TearDown() override
    {
        // Cleanup runs in roughly reverse order of SetUp, ending with the application directory
        // cleared.
        tavlo::test::restore_transfer_defaults();
        set_settings_key_store(nullptr);
        forget_settings_encryption_key();
        CommunicatorService::setApplicationDirectory(QString());
    }

    QString folder() const { return QString::fromStdString(dir.str()); }

    tavlo::test::temp_dir dir;
    tavlo::test::registration_test_server server;
};

// Every notification of one name posted on the default centre, from any thread.
class posted_notifications {
public:
    // PostingThread delivery runs the callback on whichever thread posts, so every access to seen_
    // takes mutex_.
    explicit posted_notifications(const char* name)
        : observer_(NotificationCenter::defaultCenter(),
                    NotificationCenter::defaultCenter().addObserver(
                        QString::fromLatin1(name), QVariant(), NotificationDelivery::PostingThread,
                        [this](const Notification& n) {
                            std::lock_guard lock(mutex_);
                            seen_.push_back(n.userInfo);
                        }))
    {
    }
    // Returns a copy made under the lock, so callers can go through it while new posts keep
    // arriving.
    std::vector<UserInfo> all() const
    {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::size_t count() const
    {
        std::lock_guard lock(mutex_);
        return seen_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<UserInfo> seen_;
    // Declared last, so it is constructed after mutex_ and seen_ exist and destroyed before them,
    // and the callback never touches a dead member.
    ScopedNotificationObserver observer_;
};
