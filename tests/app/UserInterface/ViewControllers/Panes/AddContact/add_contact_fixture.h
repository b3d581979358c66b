/*
 * Stands in for the managers behind the add-contact panes so a test can drive those panes without
 * a network. The constructor fills the shared AddContactServices and AddContactPanes tables and
 * the alert responder with lambdas that read the fixture's input fields and append each call to
 * its record fields. A test sets the inputs, hands a pane to present, works it, then reads the
 * records, often after waitUntilClosed. Each answer goes to its handler through runOnMain rather
 * than being called inside the service call. The destructor tears down the stack before putting
 * the shared tables back.
 */
#pragma once

#include "Foundation/dispatch_queue.h"
#include "Core/alert_manager.h"
#include "Core/country_manager.h"
#include "Models/contact_model.h"
#include "UserInterface/Base/modal_navigation_controller.h"
#include "UserInterface/Base/navigation_controller.h"
#include "UserInterface/Base/view_controller.h"
#include "UserInterface/ViewControllers/Panes/AddContact/add_contact_panes.h"
#include "UserInterface/ViewControllers/Panes/AddContact/add_contact_services.h"

#include "app/support/app_wait.h"

#include <QHash>
#include <QSet>
#include <QUuid>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace tavlo::test {

// The single-invitation pane as the follow-up panes make it: records what it was made for.
class RecordedInvitePane : public ViewController {
public:
    QStringList identities;
    std::vector<GoogleContactObjectValuePtr> contacts;
};

// The managers behind the add-contact panes, answered by the test: lookups from a table of
// keys, invitations and additions with the errors the test sets; every call is recorded.
class AddContactFixture : public ::testing::Test {
protected:
    // A fresh key each time, so the process-wide contact models never carry over.
    static QString newKey()
    {
        // Each Id128 string is 32 hex digits with no braces or dashes, so a key is 64 lowercase
        // hex characters.
        return (QUuid::createUuid().toString(QUuid::Id128) + QUuid::createUuid().toString(QUuid::Id128)).toLower();
    }

    AddContactFixture()
    {
        AddContactServices services;
        services.findPublicKeysWithIdentities = [this](const QStringList& identities,
                                                       CommunicatorServiceHandlerWithPublicKeys handler) {
            lookups.append(identities);
            QStringList found;
            // An identity missing from registered yields an empty string, so found keeps one entry
            // per identity in order: for a and b with only b registered, found is an empty string,
            // then b's key.
            for (const QString& identity : identities) found.append(registered.value(identity));
            runOnMain([handler, found] { handler(found); });
        };
        services.lookUpPublicKeyWithIdentity = [this](const QString& identity,
                                                      std::function<void(const QString&, const OptionalError&)> handler) {
            lookups.append(QStringList{identity});
            // An unanswered identity gets error code 5 in the CommunicatorService domain and an
            // empty key; any other gets its registered key, or an empty one, with no error.
            const OptionalError error =
                unanswered.contains(identity) ? OptionalError(Error{QStringLiteral("CommunicatorService"), 5, {}}) : std::nullopt;
            const QString key = error ? QString() : registered.value(identity);
            runOnMain([handler, key, error] { handler(key, error); });
        };
        services.googleContactsAreSearchable = [this] { return googleSearchable; };
        services.inviteInviteeWithPublicKey = [this](const QString& key, InviteManagerHandlerWithError handler) {
            invited.append(key);
            // Errors are set per key, so one invitation in a batch can fail while the rest
            // succeed.
            const OptionalError error = inviteErrors.contains(key) ? OptionalError(inviteErrors.value(key)) : std::nullopt;
            runOnMain([handler, error] { handler(error); });
        };
        services.invitationIsKept = [this](const QString& key) { return keptInvitations.contains(key); };
        services.addContact = [this](const ContactModelPtr& contact, ContactsManagerHandlerWithContact handler) {
            added.append(contact);
            const OptionalError error = addError;
            // With addError set, the handler gets a null contact and the error; otherwise it gets
            // back the contact that was passed in.
            runOnMain([handler, contact, error] { handler(error ? nullptr : contact, error); });
        };
        services.addContacts = [this](const QList<ContactModelPtr>& contacts, ContactsManagerHandlerWithContacts handler) {
            addedLists.append(contacts);
            runOnMain([handler, contacts] { handler(contacts, std::nullopt); });
        };
        services.subscribeToContacts = [this](const QList<ContactModelPtr>& contacts) { subscribed.append(contacts); };
        services.setUserType = [this](std::int32_t type) { userTypes.push_back(type); };
        services.userCountry = [this] { return country; };
        services.userPublicKey = [this] { return userKey; };
        services.cacheImage = [this](const QImage&, const GoogleContact& entry) { cachedImages.append(entry.usableIdentifier()); };
        services.googleContactsFeed = [this] { return feed; };
        // The lambdas capture this, so they must not outlive the fixture; the destructor's reset
        // drops them.
        AddContactServices::shared() = services;

        AddContactPanes::shared().makeInviteContactViewControllerWithIdentity = [this](const QString& identity) {
            auto pane = std::make_shared<RecordedInvitePane>();
            pane->identities = {identity};
            invitePanes.push_back(pane);
            return pane;
        };
        AddContactPanes::shared().makeInviteContactViewControllerWithContacts =
            [this](const std::vector<GoogleContactObjectValuePtr>& contacts) {
                auto pane = std::make_shared<RecordedInvitePane>();
                pane->contacts = contacts;
                // Both makers leave identities filled, so a test can check either kind of pane the
                // same way.
                for (const auto& value : contacts) pane->identities.append(value->identity());
                invitePanes.push_back(pane);
                return pane;
            };
        // Every alert is recorded and answered with 0 at once, so no dialog waits for a person.
        AlertManager::setResponder([this](const AlertManager::Alert& alert) {
            alerts.push_back(alert);
            return 0;
        });
    }

    ~AddContactFixture() override
    {
        // The stack is released first, and queued work gets 20 ms to run while the services still
        // reach this fixture; only then are the shared tables reset.
        modal.reset();
        spin_for(std::chrono::milliseconds(20));
        AlertManager::setResponder({});
        AddContactServices::reset();
        AddContactPanes::reset();
    }

    // The pane on its own stack, pushed onto a modal stack as the contact list does.
    void present(const ViewControllerPtr& pane)
    {
        root = std::make_shared<ViewController>();
        modal = std::make_shared<ModalNavigationController>(QRect(0, 0, 400, 600), root);
        modal->view()->resize(400, 600);
        modal->view()->show();
        // The pane gets a stack of its own, pushed without animation over an empty root.
        navigation = std::make_shared<NavigationController>(QRect(0, 0, 400, 600), pane);
        modal->pushViewController(navigation, false);
    }
    bool waitUntilClosed()
    {
        // Closed means only the root is left and no animation is still running; the result is
        // whatever spin_until reports.
        return spin_until([&] { return modal->viewControllers().size() == 1 && !modal->isAnimating(); });
    }
    QStringList alertTitles() const
    {
        QStringList titles;
        // Title and text are joined, so an alert titled Error with text Try again reads "Error |
        // Try again".
        for (const auto& alert : alerts) titles.append(alert.title + QStringLiteral(" | ") + alert.text);
        return titles;
    }

    // Everything down to addError is input the services answer from; a test sets these before
    // presenting the pane.
    CountryModelPtr country = CountryManager::sharedInstance()->defaultCountry();
    QString userKey = newKey();
    GoogleContactsFeedPtr feed = std::make_shared<const GoogleContactsFeed>();
    QHash<QString, QString> registered;
    // Identities whose lookup no registration server answers.
    QSet<QString> unanswered;
    bool googleSearchable = true;
    QHash<QString, Error> inviteErrors;
    // Keys whose invitation waits for a registration server (sent as far as the pane knows).
    QSet<QString> keptInvitations;
    OptionalError addError;

    // Everything down to alerts records calls in the order they came.
    QList<QStringList> lookups;
    QStringList invited;
    QList<ContactModelPtr> added;
    QList<QList<ContactModelPtr>> addedLists;
    QList<ContactModelPtr> subscribed;
    std::vector<std::int32_t> userTypes;
    QStringList cachedImages;
    std::vector<std::shared_ptr<RecordedInvitePane>> invitePanes;
    std::vector<AlertManager::Alert> alerts;

    std::shared_ptr<ViewController> root;
    std::shared_ptr<ModalNavigationController> modal;
    std::shared_ptr<NavigationController> navigation;
};

}  // namespace tavlo::test
