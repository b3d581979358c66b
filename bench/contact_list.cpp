// The contact list under a presence storm: 2,000 contacts listed, then 2,000 presence
// changes posted in one burst from another thread, one contact each, as the presence
// service reports them. Measures the main thread's time spent on the storm (every event it
// handled until the list showed the last change), the longest single event (the longest
// stall of the interface), and the wall time until the list was current.
//
// Usage: bench_contact_list [rounds]
#include "Core/Foundation/notification_names.h"
#include "Models/presence_model.h"
#include "UserInterface/ViewControllers/Panes/ContactList/contact_list_view_controller.h"

#include "app/UserInterface/ViewControllers/Panes/ContactList/contact_list_services.h"
#include "app/support/model_keys.h"

#include <QApplication>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr int kContacts = 2000;

using clock_type = std::chrono::steady_clock;

double ms(clock_type::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// Times every event the main thread handles at the outermost level.
class TimingApplication : public QApplication {
public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* event) override
    {
        if (depth_++ > 0) {
            const bool handled = QApplication::notify(receiver, event);
            --depth_;
            return handled;
        }
        const auto start = clock_type::now();
        const bool handled = QApplication::notify(receiver, event);
        const auto spent = clock_type::now() - start;
        --depth_;
        if (measuring) {
            busy += spent;
            longest = std::max(longest, spent);
            ++events;
        }
        return handled;
    }

    bool measuring = false;
    clock_type::duration busy{};
    clock_type::duration longest{};
    long events = 0;

private:
    int depth_ = 0;
};

void setOnline(const ContactModelPtr& contact, bool online)
{
    auto presence = std::make_shared<PresenceModel>();
    presence->setStatusWithString(online ? QStringLiteral("open") : QStringLiteral("closed"));
    contact->setPresence(presence);
}

int onlineRows(const ContactListViewController& list)
{
    int online = 0;
    for (const auto& row : list.objectValues())
        if (!row->isMetaObjectValue() && row->sortType() == ContactListObjectValue::kSortTypeOnline) ++online;
    return online;
}

template <typename Condition>
bool spin(TimingApplication& app, Condition condition, std::chrono::seconds deadline = std::chrono::seconds(120))
{
    const auto end = clock_type::now() + deadline;
    while (!condition()) {
        if (clock_type::now() > end) return false;
        app.processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (!std::getenv("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    TimingApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    tavlo::test::temp_dir dir;
    tavlo::test::ContactListServices services(QString::fromStdString(dir.str()));

    QList<ContactModelPtr> contacts;
    for (int i = 0; i < kContacts; ++i) {
        auto contact = ContactModel::modelForPublicKey(tavlo::test::fresh_public_key());
        contact->setNickname(QStringLiteral("Contact %1").arg(i, 4, 10, QLatin1Char('0')));
        contacts.append(contact);
    }
    auto list = std::make_shared<ContactListViewController>();
    list->view()->resize(400, 800);
    list->view()->show();
    list->objectValuesAdapter()->updateOrAddContacts(contacts);
    if (!spin(app, [&] { return list->objectValues().size() == kContacts + 3; })) {
        std::fprintf(stderr, "the contacts were never listed\n");
        return 1;
    }

    std::printf("contact list: %d contacts, %d presence changes per burst, %d rounds\n", kContacts, kContacts, rounds);
    for (int round = 0; round < rounds; ++round) {
        const bool online = (round % 2) == 0;
        const int expected = online ? kContacts : 0;
        app.busy = {};
        app.longest = {};
        app.events = 0;
        app.measuring = true;
        const auto start = clock_type::now();
        std::thread storm([&] {
            for (const auto& contact : contacts) {
                setOnline(contact, online);
                services.presence->postNotificationForPresenceChangeForContacts({contact});
            }
        });
        const bool done = spin(app, [&] { return onlineRows(*list) == expected; });
        storm.join();
        // The paint and layout that follow the last list.
        spin(app, [] { return false; }, std::chrono::seconds(0));
        app.processEvents();
        const auto wall = clock_type::now() - start;
        app.measuring = false;
        if (!done) {
            std::fprintf(stderr, "round %d: the list never showed the last change\n", round);
            return 1;
        }
        std::printf("round %d: main thread busy %.1f ms (%.3f ms per change), longest stall %.3f ms, "
                    "%ld events, list current after %.1f ms\n",
                    round, ms(app.busy), ms(app.busy) / kContacts, ms(app.longest), app.events, ms(wall));
    }
    list.reset();
    for (const auto& contact : contacts) contact->forget();
    return 0;
}
