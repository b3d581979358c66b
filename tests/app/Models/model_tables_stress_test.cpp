// The tables and fields of the models are reached from the main thread, the presence
// handler's queue and the SIP library's thread at once; this runs such a mix on plain
// threads so that the sanitizer builds can see every access.
#include "Models/contact.h"
#include "Models/message.h"
#include "Models/contact_model.h"
#include "Models/message_model.h"

#include "app/support/model_keys.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using tavlo::test::fresh_public_key;

namespace {

// With 8 threads over 200 keys, every key is asked for by every thread.
constexpr int kThreads = 8;
constexpr int kKeys = 200;

// Each test gets its own new keys, so no model left in the shared tables by an earlier test can
// match.
QStringList freshKeys()
{
    QStringList keys;
    for (int i = 0; i < kKeys; ++i) keys.append(fresh_public_key());
    return keys;
}

}  // namespace

TEST(ModelTablesStress, ThreadsAskingForOneNewKeyGetOneObject)
{
    const QStringList keys = freshKeys();
    // seen[t][i] is what thread t got at its i-th step. Each thread writes only its own vector, so
    // collecting results needs no lock.
    std::vector<std::vector<ContactModelPtr>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread walks the keys from another starting point, so they collide.
            for (int i = 0; i < kKeys; ++i) seen[t].push_back(ContactModel::modelForPublicKey(keys[(i + t * 25) % kKeys]));
        });
    }
    for (auto& thread : threads) thread.join();
    // Thread t asked for key (i + 25t) % 200 at step i, so key i was asked at step (i - 25t) mod
    // 200. Adding kKeys * kThreads keeps the left operand non-negative: for t = 7 and i = 0, (0 -
    // 175 + 1600) % 200 = 25, and (25 + 175) % 200 = 0.
    for (int i = 0; i < kKeys; ++i) {
        const auto expected = ContactModel::findModelForPublicKey(keys[i]);
        // Every key was asked for with modelForPublicKey, so the plain lookup must find each one.
        ASSERT_TRUE(expected);
        for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t][(i - t * 25 + kKeys * kThreads) % kKeys], expected);
    }
}

TEST(ModelTablesStress, MixedUseFromManyThreadsStaysConsistent)
{
    const QStringList keys = freshKeys();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Key index (round * 7 + t) % 200 and action (round + t) % 6 both depend on the
            // thread. Threads therefore reach the same keys with different actions at nearly the
            // same time.
            for (int round = 0; round < 300; ++round) {
                const QString& key = keys[(round * 7 + t) % kKeys];
                switch ((round + t) % 6) {
                case 0: {
                    auto contact = ContactModel::modelForPublicKey(key);
                    contact->setNickname(QStringLiteral("n%1").arg(round));
                    contact->setIsConnected(true);
                    break;
                }
                case 1:
                    // The lookup can come back empty, either because no thread has made this
                    // contact yet or because case 2 forgot it.
                    if (auto contact = ContactModel::findModelForPublicKey(key)) {
                        auto presence = std::make_shared<PresenceModel>();
                        presence->setStatus(round % 2);
                        contact->setPresence(presence);
                        (void)contact->isOnline();
                        (void)contact->displayName();
                    }
                    break;
                case 2:
                    if (auto contact = ContactModel::findModelForPublicKey(key)) contact->forget();
                    break;
                case 3: {
                    // A message is made, turned into a row, matched back through modelForEntity
                    // and then forgotten. This puts lookups and removals on the message table
                    // together.
                    auto message = MessageModel::model();
                    message->setFromKey(key);
                    message->setStringValue(QStringLiteral("m"));
                    Message row;
                    row.fillWithModel(message.get());
                    MessageModel::modelForEntity(row);
                    message->forget();
                    break;
                }
                case 4: {
                    Contact row;
                    row.publicKey = key;
                    row.nickname = QStringLiteral("row");
                    if (auto contact = ContactModel::modelForEntity(row)) (void)contact->trackType();
                    break;
                }
                default:
                    // The identity text is built from the first 8 characters of the key, so it
                    // exercises that lookup path alongside the key-based ones.
                    ContactModel::modelForSummonedIdentity(QStringLiteral("email:%1@example.org").arg(key.left(8)));
                    break;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Whatever survived is reachable under its own key.
    for (const auto& key : keys) {
        // Contacts forgotten by case 2 may be absent, so only those still found are checked and
        // then forgotten.
        if (auto contact = ContactModel::findModelForPublicKey(key)) {
            EXPECT_EQ(contact->publicKey(), key);
            contact->forget();
        }
    }
}
