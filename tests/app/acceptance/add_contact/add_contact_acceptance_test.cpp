// The add-contact pane and the contact-information preferences over the application's real
// services and a loopback registration server: this process is Alice on core 0 of the
// namespace test bed, Bob a peerbot on core 1. Alice types Bob's key (in upper case) into the
// pane; Bob becomes her contact under the lower-cased key, and a conversation works both
// ways. People registered by e-mail address and by phone number are found and added; an
// address nobody registered leads to the single-invitation pane. Alice adds an address of
// her own and confirms it with the code the server sent.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTest>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/alert_manager.h"
#include "Core/country_manager.h"
#include "Core/user_manager.h"
#include "Models/user_model.h"
#include "Core/contacts_manager.h"
#include "Core/conversations_manager.h"
#include "Models/conversation_model.h"
#include "Models/message_model.h"
#include "UserInterface/Base/modal_navigation_controller.h"
#include "UserInterface/ViewControllers/Panes/AddContact/add_contact_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Friends/invite_contact_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_contact_information_confirmation_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_contact_information_view_controller.h"
#include "app/support/app_wait.h"
#include "core/foundation/core_config.h"
#include "services_stack.h"
#include "core/foundation/hex.h"
#include "support/https/registration_test_server.h"
#include "support/https/tls_fixtures.h"
#include "support/netns.h"
#include "support/notifications/private_session_bus.h"
#include "support/peerbot/peerbot_driver.h"
#include "support/two_core_bed.h"

namespace {

using namespace std::chrono_literals;
using tavlo::test::bed_peerbot_options;
using tavlo::test::peerbot;
using tavlo::test::main_thread_in;
using tavlo::test::private_session_bus;
using tavlo::test::registration_test_server;
using tavlo::test::ServicesStack;
using tavlo::test::spin_until;
using tavlo::test::two_core_bed;

// Hex-encodes the registration server's signing public key so it can be passed to the application
// through TAVLO_SIGNING_KEY, which is set before the configuration is read again.
std::string signing_key_text()
{
    const auto key = registration_test_server::signing_public_key();
    return hex_encode(key.data(), key.size());
}

// The add-contact pane as the contact list opens it: on its own stack over the sidebar's
// modal stack.
struct opened_pane {
    // The modal stack's root controller. The pane's navigation stack is pushed on top of it, so a
    // dismissed pane leaves this root as the only controller, and closed() checks for exactly
    // that.
    std::shared_ptr<ViewController> root = std::make_shared<ViewController>();
    std::shared_ptr<ModalNavigationController> modal =
        std::make_shared<ModalNavigationController>(QRect(0, 0, 400, 600), root);
    std::shared_ptr<AddContactViewController> pane = std::make_shared<AddContactViewController>();
    std::shared_ptr<NavigationController> navigation = std::make_shared<NavigationController>(QRect(0, 0, 400, 600), pane);

    // Shows the modal stack and pushes the pane without animation. It then types the term into the
    // search field keystroke by keystroke. A comma can carry a nickname after the key, as in
    // "KEY,Bob".
    explicit opened_pane(const QString& term)
    {
        modal->view()->resize(400, 600);
        modal->view()->show();
        modal->pushViewController(navigation, false);
        QTest::keyClicks(pane->contactListSelectionView()->searchTextField(), term);
    }
    bool submit()
    {
        // Clicks only once the add button is enabled. It returns false if the button never enables
        // within spin_until's default deadline, so the caller's assertion fails instead of
        // clicking a disabled button.
        if (!spin_until([&] { return pane->addContactButton()->isEnabled(); })) return false;
        QTest::mouseClick(pane->addContactButton(), Qt::LeftButton);
        return true;
    }
    // A closed pane needs both conditions. The modal stack must be back to its root alone, and its
    // animation must have finished, because a size check alone could pass while the dismissal is
    // still animating.
    bool closed() const { return modal->viewControllers().size() == 1 && !modal->isAnimating(); }
};

// Searches the manager's contact list linearly with an exact key comparison and returns nullptr
// when no contact matches. An upper-case key typed into the pane is only found under the
// lower-case key if the pane stored it that way.
ContactModelPtr listed_contact(const QString& key)
{
    for (const ContactModelPtr& contact : ContactsManager::sharedManager()->contacts())
        if (contact->publicKey() == key) return contact;
    return nullptr;
}

TEST(add_contact_acceptance, contacts_added_by_key_address_and_number_and_an_address_confirmed)
{
    // Requires network namespaces. The private session bus below also needs a dbus-daemon
    // executable, so the test is skipped without one.
    TAVLO_REQUIRE_NETNS();
    if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty()) GTEST_SKIP() << "no dbus-daemon";
    private_session_bus bus;
    ASSERT_TRUE(bus.failure().isEmpty()) << bus.failure().toStdString();

    two_core_bed bed(12);
    // The registration server is built inside core 0's namespace, the same namespace the main
    // thread enters below, so the application can reach its loopback address.
    auto server = bed.core_namespace(0).run([] { return std::make_unique<registration_test_server>(); });
    auto bob = std::make_unique<peerbot>(&bed.core_namespace(1), bed_peerbot_options(bed, 1));
    const std::string bob_key = bob->create("Bob");
    bob->start();
    // Bob must be registered at the server before Alice runs any lookups against it. 200 is the
    // status the test expects from register_user.
    ASSERT_EQ(bob->register_user(), 200) << bob->last_words();

    // From here on, the main thread runs in core 0's namespace, so every service the stack starts
    // lives there too.
    main_thread_in inside(bed.core_namespace(0));
    tavlo::test::configureServicesOnBed(bed, 0);
    ::setenv("TAVLO_REGISTRATION_URL", server->base_url().c_str(), 1);
    ::setenv("TAVLO_CA_FILE", tavlo::test::tls_fixture_path("ca.pem").c_str(), 1);
    ::setenv("TAVLO_SIGNING_KEY", signing_key_text().c_str(), 1);
    // The three variables set above only take effect because the configuration is re-read from the
    // environment here. Setting them after this line would leave the old configuration in place.
    set_core_config(core_config_from_environment());
    ServicesStack::Options options;
    options.bus = bus.connect(QStringLiteral("application"));
    options.sip.communicatorPort = 0;
    options.sip.runLocally = false;
    options.keepAliveInterval = 5s;
    ServicesStack stack(options);

    QString alice;
    bool created = false;
    // User creation is asynchronous. The callback stores Alice's key, and the spin waits up to 30
    // s for it to arrive.
    ServicesStack::createUser(QStringLiteral("Alice"), [&](const QString& key) {
        alice = key;
        created = true;
    });
    ASSERT_TRUE(spin_until([&] { return created; }, 30s));
    ASSERT_EQ(alice.size(), 64);
    bool started = false;
    // The stack is started only after Alice exists, and it reports readiness through its own
    // callback.
    stack.start([&] { started = true; });
    ASSERT_TRUE(spin_until([&] { return started; }, 60s));

    std::vector<AlertManager::Alert> alerts;
    // Collects every alert instead of showing it, and answers each one with 0. Later checks treat
    // any collected alert as a failure. The messages streamed on failure read alerts.front() only
    // when the assertion fails, which means the vector is non-empty at that point.
    AlertManager::setResponder([&](const AlertManager::Alert& alert) {
        alerts.push_back(alert);
        return 0;
    });

    // By key, in upper case, with a nickname.
    const QString bobKey = QString::fromStdString(bob_key);
    {
        opened_pane opened(bobKey.toUpper() + QStringLiteral(",Bob"));
        ASSERT_TRUE(opened.submit());
        ASSERT_TRUE(spin_until([&] { return opened.closed(); }, 60s));
    }
    ASSERT_TRUE(alerts.empty()) << alerts.front().title.toStdString() << ": " << alerts.front().text.toStdString();
    // Looks Bob up by the lower-case key returned by create(), although the key was typed in upper
    // case.
    const ContactModelPtr bobContact = listed_contact(bobKey);
    ASSERT_TRUE(bobContact) << "Bob is not among Alice's contacts";
    EXPECT_EQ(bobContact->nickname(), QStringLiteral("Bob"));
    EXPECT_FALSE(bobContact->wasSentInvitation());
    // contactForPublicKey must return the same object as the contact list, showing that the
    // contact was stored and not only listed.
    EXPECT_EQ(ContactsManager::contactForPublicKey(bobKey), bobContact) << "not stored";

    // By e-mail address and by phone number (national form, in the user's country), each
    // registered at the server.
    UserManager::sharedManager()->user()->setCountry(CountryManager::sharedInstance()->defaultCountry());
    // Thirty-two repetitions of a two-character pair give a 64-character key, the same length as
    // Alice's key checked above.
    const QString carolKey = QStringLiteral("c0").repeated(32);
    const QString daveKey = QStringLiteral("d0").repeated(32);
    server->add_user("email:carol@example.com", carolKey.toStdString());
    server->add_user("phone:+12125550134", daveKey.toStdString());
    const struct {
        QString typed;
        QString key;
        QString identity;
    } found[] = {{QStringLiteral("Carol@Example.com"), carolKey, QStringLiteral("email:carol@example.com")},
                 {QStringLiteral("(212) 555-0134"), daveKey, QStringLiteral("phone:+12125550134")}};
    // Carol is typed with mixed case but is expected under the lower-case identity. Dave is typed
    // in national form but is expected in international form.
    for (const auto& f : found) {
        SCOPED_TRACE(f.typed.toStdString());
        opened_pane opened(f.typed);
        ASSERT_TRUE(opened.submit());
        ASSERT_TRUE(spin_until([&] { return opened.closed(); }, 60s));
        const ContactModelPtr contact = listed_contact(f.key);
        ASSERT_TRUE(contact);
        EXPECT_EQ(contact->identity(), f.identity);
    }
    EXPECT_TRUE(alerts.empty());

    // An address nobody registered: the single-invitation pane, on the pane's own stack.
    {
        opened_pane opened(QStringLiteral("erin@example.com"));
        ASSERT_TRUE(opened.submit());
        // An unknown address keeps the modal open and pushes a second controller onto the pane's
        // own stack. That controller must be the invitation pane.
        ASSERT_TRUE(spin_until([&] { return opened.navigation->viewControllers().size() == 2; }, 60s));
        auto* invite = dynamic_cast<InviteContactViewController*>(opened.navigation->topViewController());
        ASSERT_TRUE(invite);
        EXPECT_EQ(invite->identities(), QStringList{QStringLiteral("email:erin@example.com")});
        // No contact may have been created for the unregistered address.
        EXPECT_FALSE(ContactsManager::contactForIdentity(QStringLiteral("email:erin@example.com")));
    }

    // The contact-information preferences: a new address, signed up and confirmed with the
    // code the server sent.
    {
        auto information = std::make_shared<PreferencesContactInformationViewController>();
        NavigationController stack(QRect(0, 0, 600, 553), information);
        stack.view()->resize(600, 553);
        stack.view()->show();
        // Row 0 of the contact-information table is expected to be the cell with the text field
        // and the add button.
        auto* field = dynamic_cast<PreferencesContactInformationTextFieldTableCellView*>(information->viewForRow(0));
        ASSERT_TRUE(field);
        QTest::keyClicks(field->identityTextField(), QStringLiteral("alice@example.com"));
        QTest::mouseClick(field->addButton(), Qt::LeftButton);
        PreferencesContactInformationConfirmationViewController* confirmation = nullptr;
        // Waits until the confirmation controller is on top of the stack. On failure, the message
        // reports how many alerts were collected meanwhile.
        ASSERT_TRUE(spin_until(
            [&] {
                confirmation =
                    dynamic_cast<PreferencesContactInformationConfirmationViewController*>(stack.topViewController());
                return confirmation != nullptr;
            },
            60s))
            << alerts.size() << " alerts";
        // The server keeps the code it would have sent to the address, so the test reads it
        // directly. An empty string means no code was issued.
        const std::string code = server->code_for("email:alice@example.com");
        ASSERT_FALSE(code.empty());
        QTest::keyClicks(confirmation->authorizationField(), QString::fromStdString(code));
        QTest::mouseClick(confirmation->addButton(), Qt::LeftButton);
        // Confirming the code pops back to the information controller alone.
        ASSERT_TRUE(spin_until([&] { return stack.viewControllers().size() == 1; }, 60s)) << alerts.size() << " alerts";
        const QList<IdentityModelPtr> identities = UserManager::sharedManager()->user()->identities();
        ASSERT_EQ(identities.size(), 1);
        EXPECT_EQ(identities.front()->stringValue(), QStringLiteral("email:alice@example.com"));
        EXPECT_TRUE(identities.front()->isVerified());
        // After the confirmation, row 2 must be an identity cell whose checkmark is visible,
        // matching the verified identity above.
        auto* row = dynamic_cast<PreferencesContactInformationIdentityTableCellView*>(information->viewForRow(2));
        ASSERT_TRUE(row);
        EXPECT_FALSE(row->checkmarkImageView()->isHidden());
    }
    EXPECT_TRUE(alerts.empty());

    // Bob takes Alice as his contact; each keep-alive subscribes the other.
    bob->command("contact " + alice.toStdString());
    // Waits for the peerbot to print its acknowledgement line for the contact command.
    ASSERT_TRUE(bob->wait_for("contact " + alice.toStdString() + " 0", 30s)) << bob->last_words();
    bob->command("keepalive 5000");
    // Relies on keep-alives subscribing each side. bobContact is the object found earlier, so its
    // online state must be updated in place.
    ASSERT_TRUE(spin_until([&] { return bobContact->isOnline(); }, 120s)) << bob->last_words();

    const auto conversations = ConversationsManager::sharedManager();
    MessageModelPtr sent;
    // The callback hands over the created message. The test then waits for it to reach StatusSent,
    // and Bob must print a line carrying that message's ID.
    conversations->sendMessageString(QStringLiteral("hello from the add-contact pane"), 0, bobContact,
                                     [&](const MessageModelPtr& m) { sent = m; });
    ASSERT_TRUE(spin_until([&] { return sent != nullptr; }, 10s));
    ASSERT_TRUE(spin_until([&] { return sent->status() == MessageModel::StatusSent; }, 30s)) << sent->status();
    EXPECT_TRUE(bob->wait_for("message " + alice.toStdString() + " " + std::to_string(sent->messageID()) +
                                  " hello from the add-contact pane",
                              10s))
        << bob->last_words();

    bob->send(alice.toStdString(), "hello back");
    // Bob's reply lands in the conversation keyed by his public key, which must exist and gain
    // exactly one unread message.
    const ConversationModelPtr conversation = conversations->conversationForConversationKey(bobKey);
    ASSERT_TRUE(conversation);
    EXPECT_TRUE(spin_until([&] { return conversation->unreadMessagesCount() == 1; }, 30s))
        << conversation->unreadMessagesCount() << " unread";

    // The responder captures the local alerts vector by reference, so it is cleared before the
    // test ends.
    AlertManager::setResponder({});
    bool stopped = false;
    // Stopping is asynchronous, like starting. Bob quits only after Alice's stack has stopped, and
    // his exit status must be 0.
    stack.stop([&] { stopped = true; });
    ASSERT_TRUE(spin_until([&] { return stopped; }, 60s));
    EXPECT_EQ(bob->quit(), 0);
}

}  // namespace
