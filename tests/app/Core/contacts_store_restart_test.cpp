// What a completion reported as stored is stored: a process that is killed outright right
// after some completions leaves exactly those contacts for the next start.
#include "Core/contacts_manager.h"

#include "app/support/store_fixture.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

using namespace tavlo::test;

namespace {

// Carries the store folder from the parent test to the child process through the environment.
constexpr char kChildFolderVariable[] = "TAVLO_STORE_CHILD_FOLDER";
// How many completed adds the parent waits to read before it kills the child.
constexpr int kAddsBeforeKill = 12;

// One line the child printed: the contact's memo key, its nickname, and whether it was a
// placeholder.
struct Reported {
    QString key;
    QString nickname;
    bool placeholder = false;
};

// The child's contact number i: every fourth one a summoned placeholder.
ContactModelPtr childContact(int i)
{
    const QString nickname = QStringLiteral("contact %1").arg(i);
    // Numbers 3, 7, 11 and so on become placeholders with no public key and no nickname.
    if (i % 4 == 3) return ContactModel::modelForSummonedIdentity(QStringLiteral("email:c%1@example.org").arg(i));
    auto contact = ContactModel::modelForPublicKey(fresh_public_key());
    contact->setNickname(nickname);
    contact->setIdentity(QStringLiteral("phone:+1555000%1").arg(i));
    // Even numbers are connected and odd ones not; the parent checks this by index after the
    // restart.
    contact->setIsConnected(i % 2 == 0);
    return contact;
}

}  // namespace

// Run only as the child of the test below: adds contacts one after another, printing each
// once its completion has come, until it is killed.
TEST(ContactsStoreChild, DISABLED_AddsUntilKilled)
{
    const char* folder = std::getenv(kChildFolderVariable);
    ASSERT_NE(folder, nullptr);
    // Opens the same store file the parent later reopens.
    auto store = std::make_shared<CoreDataManager>(QString::fromLocal8Bit(folder) + QLatin1Char('/') +
                                                   QLatin1String(kStoreFileName));
    auto manager = ContactsManager::make(std::make_shared<ContactsCoordinator>(store));
    int next = 0;
    // Each add starts only from the previous add's completion, so one add runs at a time and lines
    // come out in add order.
    std::function<void()> addNext = [&] {
        auto contact = childContact(next);
        const bool placeholder = !contact->publicKey();
        auto report = [&, contact, placeholder](const OptionalError& error) {
            // An error ends the child at once, so the parent reads too few lines and fails.
            if (error) std::abort();
            // Printed only from the completion, so each line stands for an add the manager
            // reported as done.
            std::printf("added %s %s %d\n", qPrintable(*contact->memoKey()),
                        qPrintable(contact->nickname().value_or(QString())), placeholder ? 1 : 0);
            // Flushed at once, so the parent can read the line before a kill could drop buffered
            // output.
            std::fflush(stdout);
            ++next;
            addNext();
        };
        if (placeholder)
            manager->addContacts({contact}, [report](const QList<ContactModelPtr>&, const OptionalError& e) { report(e); },
                                 true, false);
        else
            manager->addContact(contact, [report](const ContactModelPtr&, const OptionalError& e) { report(e); }, false);
    };
    addNext();
    // Runs the main queue so the chain of adds goes on; the parent kills the child well before the
    // 60 seconds end.
    spin_until([] { return false; }, std::chrono::seconds(60));
}

using ContactsStoreRestartTest = StoreFixture;

TEST_F(ContactsStoreRestartTest, AKillRightAfterCompletionsKeepsExactlyTheReportedList)
{
#ifdef TAVLO_TSAN
    GTEST_SKIP() << "the thread sanitizer does not follow a fork of a threaded process";
#endif
    // The fixture's store is released before the child opens the same file.
    store.reset();  // the child owns the file until it dies
    QProcess child;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kChildFolderVariable), folder());
    child.setProcessEnvironment(environment);
    // Runs this same test binary again, limited to the disabled child test.
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_also_run_disabled_tests"),
                 QStringLiteral("--gtest_filter=ContactsStoreChild.DISABLED_AddsUntilKilled")});
    ASSERT_TRUE(child.waitForStarted(10000));

    std::vector<Reported> reported;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Reads until enough adds were reported or 60 seconds passed, whichever comes first.
    while (static_cast<int>(reported.size()) < kAddsBeforeKill && std::chrono::steady_clock::now() < deadline) {
        // Waits up to one second for output; on a timeout the loop checks the deadline again.
        if (!child.canReadLine() && !child.waitForReadyRead(1000)) continue;
        while (child.canReadLine()) {
            const QStringList words = QString::fromUtf8(child.readLine()).trimmed().split(QLatin1Char(' '));
            // Skips gtest's own output and any line that is not a report.
            if (words.size() < 4 || words[0] != QLatin1String("added")) continue;
            // The nickname sits between the key and the flag and may hold spaces: "added K contact
            // 2 0" gives nickname "contact 2", and a placeholder's empty nickname gives an empty
            // middle word.
            reported.push_back({words[1], words.mid(2, words.size() - 3).join(QLatin1Char(' ')), words.last() == QLatin1String("1")});
        }
    }
    // Kills with no chance to clean up, so only what the store had already committed survives.
    child.kill();  // SIGKILL: no destructor, no checkpoint, no flush
    child.waitForFinished(10000);
    // Fewer reports mean the child failed or ran too slowly.
    ASSERT_GE(static_cast<int>(reported.size()), kAddsBeforeKill);

    // A new store and manager, reading only what is on disk.
    store = std::make_shared<CoreDataManager>(storePath());
    auto manager = ContactsManager::make(std::make_shared<ContactsCoordinator>(store));
    auto [contacts, error] = await_handler<QList<ContactModelPtr>, OptionalError>(
        [&](auto done) { manager->fetchAllContacts(done); });
    ASSERT_EQ(error, std::nullopt);
    // One more add may have committed between its completion and the kill.
    ASSERT_GE(contacts.size(), static_cast<qsizetype>(reported.size()));
    // At most one more than reported: an add whose completion had not printed yet when the kill
    // came.
    ASSERT_LE(contacts.size(), static_cast<qsizetype>(reported.size() + 1));
    // Stored order is add order, so index i is the child's contact number i.
    for (std::size_t i = 0; i < reported.size(); ++i) {
        const auto& contact = contacts[static_cast<qsizetype>(i)];
        EXPECT_EQ(contact->memoKey(), reported[i].key) << i;
        EXPECT_EQ(contact->nickname().value_or(QString()), reported[i].nickname) << i;
        EXPECT_EQ(!contact->publicKey(), reported[i].placeholder) << i;
        if (!reported[i].placeholder) {
            // Only real contacts carry the identity and connection the child gave them.
            EXPECT_EQ(contact->identity(), QStringLiteral("phone:+1555000%1").arg(i));
            EXPECT_EQ(contact->isConnected(), i % 2 == 0);
        }
    }
}
