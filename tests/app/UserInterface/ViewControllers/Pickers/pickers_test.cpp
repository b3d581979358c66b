/*
 * Tests the contact pickers: the Google contacts search cache, the add-friend row cell, the drawn
 * base line of the search view, and the contact list selection view. The cache is built from
 * contacts and answers only once its background index is ready; a key matches any part of a name,
 * a valid address or a valid number. The selection view asks a delegate and data source, here a
 * RecordingHost that stores each update and Return press and answers the selection questions from
 * two flags. The tests drive it with row clicks and typed search text, waiting for the update that
 * carries each term.
 */
#include "UserInterface/ViewControllers/Pickers/add_friend_table_cell_view.h"
#include "UserInterface/ViewControllers/Pickers/add_friends_search_view.h"
#include "UserInterface/ViewControllers/Pickers/contact_list_selection_view.h"
#include "UserInterface/ViewControllers/Pickers/google_contacts_search_cache.h"

#include "Core/contacts_manager.h"
#include "UserInterface/Controls/image_resources.h"
#include "app/support/app_wait.h"
#include "app/support/pixel_probe.h"

#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace {

using tavlo::test::spin_until;

// Builds a contact whose identifier is "people/" plus id; every address and number is added with
// false as its second field.
GoogleContactPtr entry(const QString& id, const QString& name, QStringList emails, QStringList phones = {})
{
    auto contact = std::make_shared<GoogleContact>();
    contact->identifier = QStringLiteral("people/") + id;
    contact->fullName = name;
    for (const QString& email : emails) contact->emailAddresses.push_back({email, false});
    for (const QString& phone : phones) contact->phoneNumbers.push_back({phone, false});
    return contact;
}

// A set, so order and duplicates don't count. usableIdentifier gives the bare id without the
// prefix, as the expected sets show.
std::set<QString> identifiers(const GoogleContactList& contacts)
{
    std::set<QString> ids;
    for (const GoogleContactPtr& c : contacts) ids.insert(c->usableIdentifier());
    return ids;
}

std::shared_ptr<GoogleContactsSearchCache> readyCache(const GoogleContactList& contacts)
{
    auto cache = GoogleContactsSearchCache::cacheWithContacts(contacts);
    // Waits for the background index; without this wait every search would come back empty.
    EXPECT_TRUE(spin_until([&] { return cache->isReady(); }));
    return cache;
}

TEST(GoogleContactsSearchCache, FindsByAnyPartOfNameAddressOrNumber)
{
    const GoogleContactList contacts = {
        entry("1", "Margaret Olsen", {"maggie@example.org"}),
        entry("2", "Tom Berg", {}, {"+4670 123 4567"}),
        entry("3", "Nobody Reachable", {}),
        entry("4", "Ann Lee", {"not an address", "ann.lee@example.net"}, {"12"}),
    };
    auto cache = readyCache(contacts);
    struct Case {
        const char* key;
        std::set<QString> found;
    };
    const Case cases[] = {
        {"garet", {"1"}},            // inside the name, not only at its start
        {"olsen", {"1"}},
        {"maggie@", {"1"}},          // an e-mail address
        {"123 45", {"2"}},           // a phone number as written
        {"reachable", {}},           // neither address nor number: never found
        {"ann.lee@example", {"4"}},  // the valid address of several
        {"not an address", {}},      // an invalid address is not part of the key
        {"12", {"2"}},               // a number too short to be valid is not part of it either
        {"e", {"1", "2", "4"}},
        {"zzz", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(identifiers(cache->contactsMatchingKey(QString::fromLatin1(c.key))), c.found);
        // The same through the background search's interface.
        const std::optional<QVariant> results = cache->searchWithKey(QString::fromLatin1(c.key));
        ASSERT_TRUE(results.has_value());
        EXPECT_EQ(identifiers(results->value<GoogleContactList>()), c.found);
    }
    // Three of the four are kept: entry 3 has neither an address nor a number.
    EXPECT_EQ(cache->contacts().size(), 3u);
}

TEST(GoogleContactsSearchCache, EntriesThatReadAlikeAreEachFound)
{
    // Two people under one name and address: both stay findable.
    auto cache = readyCache({entry("a", "Sam Field", {"sam@example.org"}), entry("b", "Sam Field", {"sam@example.org"}),
                             entry("c", "Sam Fields", {"sam2@example.org"})});
    // All three match, because "sam field" is also a prefix of "Sam Fields".
    EXPECT_EQ(identifiers(cache->contactsMatchingKey("sam field")), (std::set<QString>{"a", "b", "c"}));
    // The same entry listed twice is found once, as listed last.
    const GoogleContactPtr first = entry("d", "Dora", {"dora@example.org"});
    const GoogleContactPtr again = entry("d", "Dora Lind", {"dora@example.org"});
    auto twice = readyCache({first, again});
    const GoogleContactList found = twice->contactsMatchingKey("dora");
    ASSERT_EQ(found.size(), 1u);
    // The copy listed last is the one returned, not the first.
    EXPECT_EQ(found[0], again);
}

TEST(GoogleContactsSearchCache, NamedEntriesComeFirstAndTheNamelessLast)
{
    auto cache = readyCache({entry("1", "", {"zed@example.org"}), entry("2", "bea", {"b@example.org"}),
                             entry("3", "", {}, {"5550100123"}), entry("4", "Adam", {"a@example.org"})});
    // The empty key returns every entry.
    const GoogleContactList found = cache->contactsMatchingKey("");
    ASSERT_EQ(found.size(), 4u);
    // Without a full name an entry is shown by its address or number, and sorts by that.
    std::vector<QString> names;
    for (const auto& c : found) names.push_back(c->displayName());
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end(), [](const QString& a, const QString& b) {
        return QString::compare(a, b, Qt::CaseInsensitive) < 0;
    }));
    // An organisation has no display name: it goes after everyone with one.
    auto organisation = entry("5", "", {"office@example.org"});
    organisation->organizations.push_back({QStringLiteral("Acme"), true});
    ASSERT_TRUE(organisation->displayName().isEmpty());
    auto withOrganisation = readyCache({organisation, entry("6", "Zoe", {"zoe@example.org"})});
    // Both match "example" through their addresses; the named one, 6, must come first.
    const GoogleContactList ordered = withOrganisation->contactsMatchingKey("example");
    ASSERT_EQ(ordered.size(), 2u);
    EXPECT_EQ(ordered[0]->usableIdentifier(), "6");
    EXPECT_EQ(ordered[1], organisation);
}

TEST(GoogleContactsSearchCache, FindsNothingBeforeItsIndexIsBuilt)
{
    // Made directly with an empty Key, so no background index is started and the cache stays not
    // ready.
    GoogleContactsSearchCache cache(GoogleContactsSearchCache::Key{}, {entry("1", "Ann", {"ann@example.org"})});
    EXPECT_FALSE(cache.isReady());
    EXPECT_TRUE(cache.contactsMatchingKey("ann").empty());
    cache.indexFeedForCache();  // no owner: nothing is stored
}

// ---- The row cell -------------------------------------------------------------------------

TEST(AddFriendTableCellView, ShowsNamePhotoAndTick)
{
    AddFriendTableCellView cell;
    auto value = GoogleContactObjectValue::objectValueWithContact(entry("1", "Ann <b>Lee</b>", {"ann@example.org"}));
    cell.setObjectValue(value);
    EXPECT_EQ(cell.nameField()->text(), "Ann <b>Lee</b>");
    // Plain text format keeps the tags in the name as written.
    EXPECT_EQ(cell.nameField()->textFormat(), Qt::PlainText);
    // Without a fetched photo: the blank avatar.
    EXPECT_EQ(cell.avatarImageView()->image().toImage(), ImageResources::imageNamed("blank-avatar").toImage());
    EXPECT_FALSE(cell.checkmarkIcon()->isVisibleTo(&cell));

    QPixmap photo(8, 8);
    photo.fill(Qt::red);
    value->setImage(photo);
    value->setSelection(true);
    // The photo and the tick change the value only; they appear once the value is set on the cell
    // again.
    cell.setObjectValue(value);
    EXPECT_EQ(cell.avatarImageView()->image().toImage(), photo.toImage());
    EXPECT_TRUE(cell.checkmarkIcon()->isVisibleTo(&cell));

    // A click on the cell itself toggles the tick.
    cell.show();
    // The click lands on the body of the cell, and each click flips the selection.
    QTest::mouseClick(&cell, Qt::LeftButton, {}, QPoint(100, 30));
    EXPECT_FALSE(value->selection());
    EXPECT_FALSE(cell.checkmarkIcon()->isVisibleTo(&cell));
    QTest::mouseClick(&cell, Qt::LeftButton, {}, QPoint(100, 30));
    EXPECT_TRUE(value->selection());
}

TEST(AddFriendsSearchView, DrawsAGreyBaseLineWithTicksAtBothEnds)
{
    AddFriendsSearchView view;
    // 200 by 50, so the bottom row is y 49 and the right column is x 199.
    view.resize(200, 50);
    view.show();
    const QImage drawn = tavlo::test::drawn(view);
    const QColor grey("#CFCFCF");
    using tavlo::test::near;
    using tavlo::test::pixelAt;
    // The base line is one pixel high, with white just above it.
    EXPECT_TRUE(near(pixelAt(drawn, 100, 49), grey));   // the base line
    EXPECT_TRUE(near(pixelAt(drawn, 100, 48), Qt::white));
    // At each edge the ticks fill rows 40 to 49, 10 pixels high; row 39 is white.
    EXPECT_TRUE(near(pixelAt(drawn, 0, 40), grey));     // the left tick, 10 pt high
    EXPECT_TRUE(near(pixelAt(drawn, 0, 39), Qt::white));
    EXPECT_TRUE(near(pixelAt(drawn, 199, 40), grey));   // the right tick
    // Column 1 is white, so each tick is one pixel wide.
    EXPECT_TRUE(near(pixelAt(drawn, 1, 45), Qt::white));
    EXPECT_TRUE(near(pixelAt(drawn, 100, 10), Qt::white));
}

// ---- The contact picker -------------------------------------------------------------------

struct Update {
    QString term;
    std::set<QString> matching;
    std::vector<GoogleContactObjectValuePtr> selected;
};

// Answers both roles; the flags feed the two questions the picker asks, and each update and Return
// press is stored in order.
class RecordingHost : public ContactListSelectionViewDelegate, public ContactListSelectionViewDataSource {
public:
    void contactListSelectionView(ContactListSelectionView*, const QString& term, const GoogleContactList& matching,
                                  const std::vector<GoogleContactObjectValuePtr>& selected) override
    {
        // Keeps only the ids of the matching contacts, but the selected values themselves.
        updates.push_back({term, identifiers(matching), selected});
    }
    void contactListSelectionView(ContactListSelectionView*, TextField* field) override { enterFields.push_back(field); }
    bool contactListSelectionViewShouldAllowMultipleSelection(ContactListSelectionView*) override { return multiple; }
    bool contactListSelectionViewShouldDefaultToEmpty(ContactListSelectionView*) override { return empty; }

    bool multiple = false;
    bool empty = false;
    std::vector<Update> updates;
    std::vector<TextField*> enterFields;
};

// A host that implements nothing.
class SilentHost : public ContactListSelectionViewDelegate, public ContactListSelectionViewDataSource {};

GoogleContactsFeedPtr sampleFeed()
{
    auto feed = std::make_shared<GoogleContactsFeed>();
    feed->entries = {entry("1", "Margaret Olsen", {"maggie@example.org"}), entry("2", "Tom Berg", {"tom@example.org"}),
                     entry("3", "Anna Berg", {"anna@example.org"}), entry("4", "Zed", {"zed@example.org"})};
    return feed;
}

class ContactPickerTest : public testing::Test {
protected:
    // The host answers for both roles; the picker is shown at 400 by 500 so rows have real
    // positions.
    std::unique_ptr<ContactListSelectionView> makePicker(GoogleContactsFeedPtr feed = sampleFeed())
    {
        auto picker = std::make_unique<ContactListSelectionView>(&host, &host, std::move(feed));
        picker->resize(400, 500);
        picker->show();
        return picker;
    }

    // Types into the search field and waits until the results for that text arrived.
    void type(ContactListSelectionView& picker, const QString& text)
    {
        // The count is taken first, so an older update with the same term cannot end the wait.
        const std::size_t before = host.updates.size();
        // Selecting all first makes typing replace the term instead of appending to it.
        picker.searchTextField()->selectAll();
        if (text.isEmpty())
            QTest::keyClick(picker.searchTextField(), Qt::Key_Backspace);  // erases the term
        else
            QTest::keyClicks(picker.searchTextField(), text);
        ASSERT_TRUE(spin_until([&] { return host.updates.size() > before && host.updates.back().term == text; }));
    }

    void clickRow(ContactListSelectionView& picker, int row)
    {
        QWidget* viewport = picker.tableView()->viewport();
        const QRect rect = picker.tableView()->visualRect(picker.tableView()->model()->index(row, 0));
        // Clicks the centre of the row's visible rectangle in the viewport, the same path a user
        // click takes.
        QTest::mouseClick(viewport, Qt::LeftButton, {}, rect.center());
    }

    int rowOf(const ContactListSelectionView& picker, const QString& id)
    {
        const auto& rows = picker.entriesToDisplay();
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows[i]->usableIdentifier() == id) return static_cast<int>(i);
        // Returns -1 when the id is not among the displayed rows.
        return -1;
    }

    std::set<QString> selectedIds(const ContactListSelectionView& picker)
    {
        std::set<QString> ids;
        for (const auto& value : picker.selectedContacts()) ids.insert(value->contact()->usableIdentifier());
        return ids;
    }

    RecordingHost host;
};

TEST_F(ContactPickerTest, WithoutAnswersShowsTheWholeFeedInOrderWithSingleSelection)
{
    SilentHost silent;
    // A host that answers nothing gets the whole feed in feed order and single selection.
    ContactListSelectionView picker(&silent, &silent, sampleFeed());
    picker.resize(400, 500);
    picker.show();
    ASSERT_EQ(picker.entriesToDisplay().size(), 4u);
    EXPECT_EQ(picker.entriesToDisplay()[0]->usableIdentifier(), "1");
    EXPECT_EQ(picker.entriesToDisplay()[3]->usableIdentifier(), "4");
    EXPECT_EQ(picker.tableView()->model()->rowCount(), 4);
    // Each row is 60 pixels high.
    EXPECT_EQ(picker.tableView()->rowHeight(0), 60);
    EXPECT_TRUE(picker.selectedContacts().empty());
    auto* cell = dynamic_cast<AddFriendTableCellView*>(picker.cellForRow(0));
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->nameField()->text(), "Margaret Olsen");
    clickRow(picker, 0);
    // With single selection, the second click moves the tick from row 0 to row 1.
    clickRow(picker, 1);
    ASSERT_EQ(picker.selectedContacts().size(), 1u);
    EXPECT_EQ(picker.selectedContacts()[0]->contact()->usableIdentifier(), "2");
}

TEST_F(ContactPickerTest, SetupTellsTheDelegateNothing)
{
    auto picker = makePicker();
    // Building the picker sends no update until the user acts.
    EXPECT_TRUE(host.updates.empty());
}

TEST_F(ContactPickerTest, ASingleTickMovesAndASecondClickRemovesIt)
{
    auto picker = makePicker();
    clickRow(*picker, 0);
    EXPECT_EQ(selectedIds(*picker), (std::set<QString>{"1"}));
    ASSERT_FALSE(host.updates.empty());
    EXPECT_EQ(host.updates.back().selected.size(), 1u);
    auto* first = static_cast<AddFriendTableCellView*>(picker->cellForRow(0));
    auto* second = static_cast<AddFriendTableCellView*>(picker->cellForRow(1));
    EXPECT_TRUE(first->checkmarkIcon()->isVisibleTo(first));

    clickRow(*picker, 1);
    EXPECT_EQ(selectedIds(*picker), (std::set<QString>{"2"}));
    EXPECT_FALSE(first->checkmarkIcon()->isVisibleTo(first));
    EXPECT_TRUE(second->checkmarkIcon()->isVisibleTo(second));

    clickRow(*picker, 1);
    EXPECT_TRUE(picker->selectedContacts().empty());
    EXPECT_FALSE(second->checkmarkIcon()->isVisibleTo(second));
    EXPECT_TRUE(host.updates.back().selected.empty());

    // A click below the last row only tells the delegate.
    const std::size_t before = host.updates.size();
    // Row -1 stands for a click below the last row.
    picker->didSelectFromTableView(-1);
    EXPECT_EQ(host.updates.size(), before + 1);
    EXPECT_TRUE(picker->selectedContacts().empty());
}

TEST_F(ContactPickerTest, ATickSurvivesSearchingAndANewTickClearsHiddenOnes)
{
    auto picker = makePicker();
    clickRow(*picker, rowOf(*picker, "1"));
    type(*picker, "berg");
    EXPECT_EQ(identifiers(picker->entriesToDisplay()), (std::set<QString>{"2", "3"}));
    EXPECT_EQ(host.updates.back().matching, (std::set<QString>{"2", "3"}));
    EXPECT_EQ(selectedIds(*picker), (std::set<QString>{"1"}));
    clickRow(*picker, rowOf(*picker, "3"));
    // Ticking 3 clears tick 1, even though 1 was hidden by the search.
    EXPECT_EQ(selectedIds(*picker), (std::set<QString>{"3"}));
    // Back to the whole list: only the second tick is left.
    type(*picker, "");
    EXPECT_EQ(picker->entriesToDisplay().size(), 4u);
    EXPECT_EQ(host.updates.back().term, "");
    EXPECT_EQ(selectedIds(*picker), (std::set<QString>{"3"}));
    auto* margaret = static_cast<AddFriendTableCellView*>(picker->cellForRow(rowOf(*picker, "1")));
    auto* anna = static_cast<AddFriendTableCellView*>(picker->cellForRow(rowOf(*picker, "3")));
    EXPECT_FALSE(margaret->checkmarkIcon()->isVisibleTo(margaret));
    EXPECT_TRUE(anna->checkmarkIcon()->isVisibleTo(anna));
}

TEST_F(ContactPickerTest, AnInitiallyEmptyListFillsOnlyWhileSearching)
{
    // With empty set, the list starts empty and shows rows only while a term is typed.
    host.empty = true;
    auto picker = makePicker();
    EXPECT_TRUE(picker->entriesToDisplay().empty());
    EXPECT_EQ(picker->tableView()->model()->rowCount(), 0);
    type(*picker, "tom");
    EXPECT_EQ(identifiers(picker->entriesToDisplay()), (std::set<QString>{"2"}));
    EXPECT_EQ(picker->tableView()->model()->rowCount(), 1);
    type(*picker, "");
    EXPECT_TRUE(picker->entriesToDisplay().empty());
    EXPECT_TRUE(host.updates.back().matching.empty());
    EXPECT_EQ(host.updates.back().term, "");
}

TEST_F(ContactPickerTest, MultipleSelectionStartsTickedAndTogglesOneRow)
{
    host.multiple = true;
    auto picker = makePicker();
    // With multiple selection, every contact starts ticked.
    EXPECT_EQ(selectedIds(*picker), (std::set<QString>{"1", "2", "3", "4"}));
    clickRow(*picker, 1);
    EXPECT_EQ(selectedIds(*picker), (std::set<QString>{"1", "3", "4"}));
    clickRow(*picker, 1);
    EXPECT_EQ(selectedIds(*picker), (std::set<QString>{"1", "2", "3", "4"}));
}

TEST_F(ContactPickerTest, ReturnInTheSearchFieldReachesTheDelegate)
{
    auto picker = makePicker();
    // The spy checks that the line edit still emits returnPressed after the picker has handled it.
    QSignalSpy handled(picker->searchTextField(), &QLineEdit::returnPressed);
    QTest::keyClick(picker->searchTextField(), Qt::Key_Return);
    ASSERT_EQ(host.enterFields.size(), 1u);
    EXPECT_EQ(host.enterFields[0], picker->searchTextField());
    EXPECT_TRUE(picker->selectedContacts().empty());
    EXPECT_EQ(handled.count(), 1);
}

TEST_F(ContactPickerTest, ReadsTheFeedOfTheContactsManagerOnceWhenMade)
{
    // A manager without a store: only its feed is used.
    ContactsManager::replaceSharedManager(ContactsManager::make(nullptr));
    ContactsManager::sharedManager()->setGoogleContactsFeed(QVariant::fromValue(sampleFeed()));
    ContactListSelectionView picker(&host, &host);
    // The feed is cleared right after the picker is made, yet the picker still shows four rows, so
    // it read the feed once, at construction.
    ContactsManager::sharedManager()->setGoogleContactsFeed(QVariant::fromValue(GoogleContactsFeedPtr()));
    EXPECT_EQ(picker.entriesToDisplay().size(), 4u);
    // Without a feed the list is empty.
    ContactListSelectionView none(&host, &host);
    EXPECT_TRUE(none.entriesToDisplay().empty());
    ContactsManager::replaceSharedManager(nullptr);
}

TEST_F(ContactPickerTest, ManyContactsMakeCellsOnlyForTheRowsInView)
{
    auto feed = std::make_shared<GoogleContactsFeed>();
    // Two thousand entries with zero-padded names, "Person 0000" to "Person 1999", so the order is
    // numeric.
    for (int i = 0; i < 2000; ++i)
        feed->entries.push_back(entry(QString::number(i), QStringLiteral("Person %1").arg(i, 4, 10, QLatin1Char('0')),
                                      {QStringLiteral("p%1@example.org").arg(i)}));
    auto picker = makePicker(feed);
    EXPECT_NE(picker->cellForRow(0), nullptr);
    // Row 1999 is out of view, so no cell exists for it yet.
    EXPECT_EQ(picker->cellForRow(1999), nullptr);
    picker->tableView()->scrollToBottom();
    EXPECT_NE(picker->cellForRow(1999), nullptr);
    // Only "Person 1999" contains the term, so it becomes row 0 of the results.
    type(*picker, "person 1999");
    ASSERT_EQ(picker->entriesToDisplay().size(), 1u);
    clickRow(*picker, 0);
    EXPECT_EQ(selectedIds(*picker), (std::set<QString>{"1999"}));
}

}  // namespace
