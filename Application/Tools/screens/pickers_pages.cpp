// Gallery pages of the friend pickers: the contact picker with a ticked row and a search.
#include "gallery_pages.h"

#include "UserInterface/ViewControllers/Pickers/add_friend_table_cell_view.h"
#include "UserInterface/ViewControllers/Pickers/contact_list_selection_view.h"

#include <QApplication>
#include <QElapsedTimer>

namespace {

// Builds a new feed on each call, so every page and every comparison gets its own five entries.
// Entry "4" is given an empty name, so the list holds a contact known only by its address.
GoogleContactsFeedPtr sampleFeed()
{
    auto feed = std::make_shared<GoogleContactsFeed>();
    feed->entries = {
        sampleGoogleContact("1", QStringLiteral("Margaret Olsen"), QStringLiteral("maggie@example.org")),
        sampleGoogleContact("2", QStringLiteral("Tom Berg"), QStringLiteral("tom@example.org")),
        sampleGoogleContact("3", QStringLiteral("Anna Berg"), QStringLiteral("anna@example.org")),
        sampleGoogleContact("4", {}, QStringLiteral("zed@example.org")),
        sampleGoogleContact("5", QStringLiteral("Jonas Lind"), QStringLiteral("jonas@example.org")),
    };
    return feed;
}

// A host that implements nothing: single selection over the whole feed.
class GalleryHost : public ContactListSelectionViewDelegate, public ContactListSelectionViewDataSource {};

// Draws the picker with the row at index 1 ticked. When a search is given, it is typed in and the
// picker waits for the filtered list before the capture. An empty search skips that step.
QPixmap picker(const QString& search)
{
    // The view keeps pointers to the host as its delegate and data source. The host is declared
    // first, so it is destroyed after the view.
    GalleryHost host;
    ContactListSelectionView view(&host, &host, sampleFeed());
    view.resize(400, 420);
    view.show();
    // The row is ticked before any search, so the search page shows whether the tick survives
    // filtering.
    view.didSelectFromTableView(1);
    if (!search.isEmpty()) {
        view.searchTextField()->setText(search);
        // Setting the text from code does not go through typing, so the change handler is called
        // directly to run the filter.
        view.controlTextDidChange();
        QElapsedTimer waited;
        waited.start();
        // The loop compares against a fresh feed's size of 5 and stops once the shown list shrinks
        // or 3000 ms pass. A search that matched all five entries would always wait the full time.
        while (view.entriesToDisplay().size() == sampleFeed()->entries.size() && waited.elapsed() < 3000)
            QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return captureWidget(view);
}

std::vector<GalleryPage> pickersPages()
{
    return {
        {QStringLiteral("contact-picker"), [] { return picker({}); }},
        {QStringLiteral("contact-picker-search"), [] { return picker(QStringLiteral("berg")); }},
    };
}

}  // namespace

// Registers the two pages under "pickers" during static initialisation, before main runs.
static const GalleryRegistration registration("pickers", &pickersPages);
