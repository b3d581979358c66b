/*
 * Tests the identity-selection pane that follows a picked contact. open() builds an entry with a
 * fixed name and photo link, wraps it, and presents the pane with two parallel lists, where index
 * i of keys belongs to index i of identities and a null key marks an identity without one. Tests
 * then click rows or the continue button and read what the fixture recorded: invitations, lists of
 * added contacts, subscriptions, cached images and pushed invite panes.
 */
#include "add_contact_fixture.h"

#include "UserInterface/ViewControllers/Panes/AddContact/select_identities_view_controller.h"

#include <QPainter>
#include <QTest>

using namespace tavlo::test;

namespace {

class SelectIdentitiesTest : public AddContactFixture {
protected:
    // The identifier uses the first eight characters of a fresh key so each opening gets its own;
    // an image, when given, is set on the wrapped value before the pane receives it.
    void open(const QStringList& identities, const QStringList& keys, const QPixmap& image = {})
    {
        auto entry = std::make_shared<GoogleContact>();
        entry->identifier = QStringLiteral("people/") + newKey().left(8);
        entry->fullName = QStringLiteral("Ann Example");
        entry->photoLink = GoogleContactPhotoLink{QUrl(QStringLiteral("http://127.0.0.1/photo")), QStringLiteral("tag1")};
        picked = GoogleContactObjectValue::objectValueWithContact(entry);
        picked->setImage(image);
        pane = std::make_shared<SelectIdentitiesViewController>(identities, keys, picked);
        present(pane);
    }
    // Continue counts as done once one added list is recorded and either an invite pane was pushed
    // (navigation at two) or the stack was dismissed (modal down to one), with no animation still
    // running.
    bool finished() const
    {
        return !addedLists.isEmpty() &&
               (navigation->viewControllers().size() == 2 || modal->viewControllers().size() == 1) && !modal->isAnimating();
    }

    // Kept so its identifier can be compared with the cached images.
    GoogleContactObjectValuePtr picked;
    std::shared_ptr<SelectIdentitiesViewController> pane;
};

TEST_F(SelectIdentitiesTest, every_identity_starts_ticked_with_its_look_by_whether_it_has_a_key)
{
    const QString key = newKey();
    open({QStringLiteral("email:ann@example.com"), QStringLiteral("phone:+12125550134")}, {key, QString()});
    ASSERT_EQ(pane->tableView()->model()->rowCount(), 2);
    EXPECT_EQ(pane->selectedObjectValues().size(), 2u);
    EXPECT_EQ(pane->tableView()->rowHeight(0), 60);

    const struct {
        int row;
        const char* shown;
        bool hasKey;
    } cases[] = {{0, "ann@example.com", true}, {1, "+12125550134", false}};
    // Row 0 has a key and shows a checkmark; row 1 has none and shows the invite label and accept
    // icon instead; both show the identity without its "email:" or "phone:" prefix.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        SelectIdentityTableCellView* cell = pane->cellForRow(c.row);
        ASSERT_NE(cell, nullptr);
        EXPECT_TRUE(cell->objectValue()->selection());
        EXPECT_EQ(cell->nameField()->text(), QStringLiteral("Ann Example"));
        EXPECT_EQ(cell->identifierField()->text(), QString::fromLatin1(c.shown));
        EXPECT_EQ(cell->checkmarkIcon() != nullptr, c.hasKey);
        EXPECT_EQ(cell->inviteLabel() != nullptr, !c.hasKey);
        EXPECT_EQ(cell->acceptIcon() != nullptr, !c.hasKey);
        if (c.hasKey) {
            EXPECT_FALSE(cell->checkmarkIcon()->isHidden());
        }
        // No photo: the blank avatar.
        EXPECT_EQ(cell->avatarImageView()->image().cacheKey(), SelectIdentityTableCellView::defaultAvatar().cacheKey());
    }
}

TEST_F(SelectIdentitiesTest, clicking_rows_toggles_them_and_unticking_all_disables_continue)
{
    open({QStringLiteral("email:ann@example.com"), QStringLiteral("phone:+12125550134")}, {newKey(), QString()});
    // A click at (100, 30) lands inside each 60-pixel row; clicking both rows unticks both.
    for (int row : {0, 1}) {
        SelectIdentityTableCellView* cell = pane->cellForRow(row);
        QTest::mouseClick(cell, Qt::LeftButton, {}, QPoint(100, 30));
    }
    EXPECT_TRUE(pane->selectedObjectValues().empty());
    EXPECT_FALSE(pane->continueButton()->isEnabled());
    EXPECT_TRUE(pane->cellForRow(0)->checkmarkIcon()->isHidden());
    EXPECT_FALSE(pane->cellForRow(1)->objectValue()->selection());

    QTest::mouseClick(pane->cellForRow(1), Qt::LeftButton, {}, QPoint(100, 30));
    EXPECT_TRUE(pane->continueButton()->isEnabled());
    EXPECT_EQ(pane->selectedObjectValues().size(), 1u);
    // An index of -1 changes nothing: the one selection stays.
    pane->didSelectFromTableView(-1);
    EXPECT_EQ(pane->selectedObjectValues().size(), 1u);
}

TEST_F(SelectIdentitiesTest, continue_adds_the_keys_and_summons_the_identities_without_one)
{
    const QString key = newKey();
    QPixmap photo(8, 8);
    photo.fill(Qt::red);
    // The key goes in upper-cased and comes out lower-case; the 8x8 photo is cached under the
    // contact's usable identifier.
    open({QStringLiteral("email:ann@example.com"), QStringLiteral("phone:+12125550134")}, {key.toUpper(), QString()},
         photo);
    QTest::mouseClick(pane->continueButton(), Qt::LeftButton);
    ASSERT_TRUE(spin_until([&] { return finished(); }));

    EXPECT_EQ(invited, QStringList{key});
    EXPECT_EQ(userTypes, std::vector<std::int32_t>{2});
    ASSERT_EQ(addedLists.size(), 1);
    ASSERT_EQ(addedLists.front().size(), 1);
    const ContactModelPtr contact = addedLists.front().front();
    EXPECT_EQ(contact->publicKey(), key);
    EXPECT_EQ(contact->identity(), QStringLiteral("email:ann@example.com"));
    // The nickname is taken from the contact's full name.
    EXPECT_EQ(contact->nickname(), QStringLiteral("Ann Example"));
    EXPECT_FALSE(contact->wasSentInvitation());
    EXPECT_EQ(subscribed, QList<ContactModelPtr>{contact});
    EXPECT_EQ(cachedImages, QStringList{picked->contact()->usableIdentifier()});
    ASSERT_EQ(invitePanes.size(), 1u);
    // Only the keyless number is handed on to the invite pane.
    EXPECT_EQ(invitePanes.front()->identities, QStringList{QStringLiteral("phone:+12125550134")});
    EXPECT_EQ(navigation->topViewController(), invitePanes.front().get());
}

TEST_F(SelectIdentitiesTest, identities_without_keys_are_only_summoned_and_no_loading_starts)
{
    open({QStringLiteral("email:ann@example.com"), QStringLiteral("phone:+12125550134")}, {QString(), QString()});
    QTest::mouseClick(pane->continueButton(), Qt::LeftButton);
    ASSERT_TRUE(spin_until([&] { return finished(); }));
    EXPECT_TRUE(invited.isEmpty());
    EXPECT_TRUE(userTypes.empty());
    // With no keys there is no invitation, so the loading count never rises, yet one empty added
    // list is still recorded.
    EXPECT_EQ(pane->loadingIndicator()->loadingCount(), 0u);
    EXPECT_EQ(addedLists, QList<QList<ContactModelPtr>>{{}});
    ASSERT_EQ(invitePanes.size(), 1u);
    EXPECT_EQ(invitePanes.front()->identities.size(), 2);
}

TEST_F(SelectIdentitiesTest, two_identities_with_one_key_give_two_invitations_for_one_contact_and_close)
{
    const QString key = newKey();
    // Both identities share a key, so it is invited twice but one contact results; with no keyless
    // identity no invite pane opens and the stack dismisses.
    open({QStringLiteral("email:ann@example.com"), QStringLiteral("email:ann@work.example.com")}, {key, key});
    QTest::mouseClick(pane->continueButton(), Qt::LeftButton);
    ASSERT_TRUE(spin_until([&] { return finished(); }));
    EXPECT_EQ(invited, (QStringList{key, key}));
    ASSERT_EQ(addedLists.size(), 1);
    EXPECT_EQ(addedLists.front().size(), 1);
    EXPECT_TRUE(invitePanes.empty());
    EXPECT_EQ(modal->viewControllers().size(), 1u);
}

TEST_F(SelectIdentitiesTest, a_failed_invitation_drops_its_key_silently)
{
    const QString good = newKey();
    const QString bad = newKey();
    inviteErrors.insert(bad, Error{QString::fromLatin1(CommunicatorServiceErrorDomain), 5, {}});
    // The first identity's key fails; the contact from the other key is still added and no alert
    // appears.
    open({QStringLiteral("email:ann@example.com"), QStringLiteral("email:ann@work.example.com")}, {bad, good});
    QTest::mouseClick(pane->continueButton(), Qt::LeftButton);
    ASSERT_TRUE(spin_until([&] { return finished(); }));
    ASSERT_EQ(addedLists.size(), 1);
    ASSERT_EQ(addedLists.front().size(), 1);
    EXPECT_EQ(addedLists.front().front()->publicKey(), good);
    EXPECT_TRUE(alerts.empty());
}

TEST_F(SelectIdentitiesTest, cancel_closes_the_whole_stack)
{
    open({QStringLiteral("email:ann@example.com")}, {QString()});
    QTest::mouseClick(pane->cancelButton(), Qt::LeftButton);
    EXPECT_TRUE(waitUntilClosed());
}

}  // namespace
