// The contact list under a presence storm: 2,000 contacts listed, then 2,000 presence
// changes posted in one burst from another thread, one contact each, as the presence
// service reports them. Measures the main thread's time per change, its longest stall, and
// the wall time until the list was current.
//
// The main thread's share is each list update the adapter hands over (the model update the
// table takes); the paint that follows is coalesced by Qt into one per event-loop turn.
//
// Usage: bench_contact_list [rounds]
#include "Foundation/dispatch_queue.h"
#include "Foundation/notification_names.h"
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
#include <ctime>
#include <vector>

namespace {

constexpr int kContacts = 2000;

using clock_type = std::chrono::steady_clock;

double ms(clock_type::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// The CPU time of the calling thread: on a loaded machine the wall time of a call also
// counts the time the thread waited for a processor.
double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Times each list the adapter hands over: the main thread's work for one change, in wall
// time and in the main thread's CPU time.
class TimedList : public ContactListViewController {
public:
    void adapterDidUpdate(ContactListObjectValueAdapter* adapter, const ContactListObjectValues& objectValues) override
    {
        const auto start = clock_type::now();
        const double cpuStart = threadCpuMs();
        ContactListViewController::adapterDidUpdate(adapter, objectValues);
        spentCpu.push_back(threadCpuMs() - cpuStart);
        spent.push_back(ms(clock_type::now() - start));
    }
    std::vector<double> spent;
    std::vector<double> spentCpu;
};

void setOnline(const ContactModelPtr& contact, bool online)
{
    auto presence = std::make_shared<PresenceModel>();
    presence->setStatusWithString(online ? QStringLiteral("open") : QStringLiteral("closed"));
    contact->setPresence(presence);
}

// The rows under the ONLINE header as the list shows them.
int onlineRows(const ContactListViewController& list)
{
    const auto rows = list.objectValues();
    int online = -1;
    for (const auto& row : rows) {
        if (row->isMetaObjectValue()) {
            if (online >= 0) break;
            if (row->sortType() == ContactListObjectValue::kSortTypeOnline) online = 0;
        } else if (online >= 0) {
            ++online;
        }
    }
    return online;
}

template <typename Condition>
bool spin(QApplication& app, Condition condition, std::chrono::seconds deadline = std::chrono::seconds(120))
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
    QApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    tavlo::test::temp_dir dir;
    tavlo::test::ContactListServices services(QString::fromStdString(dir.str()));

    QList<ContactModelPtr> contacts;
    for (int i = 0; i < kContacts; ++i) {
        auto contact = ContactModel::modelForPublicKey(tavlo::test::fresh_public_key());
        contact->setNickname(QStringLiteral("Contact %1").arg(i, 4, 10, QLatin1Char('0')));
        contacts.append(contact);
    }
    auto list = std::make_shared<TimedList>();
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
        list->spent.clear();
        list->spentCpu.clear();
        const double cpuStart = threadCpuMs();
        const auto start = clock_type::now();
        std::atomic<bool> delivered{false};
        std::thread storm([&] {
            for (const auto& contact : contacts) {
                setOnline(contact, online);
                services.presence->postNotificationForPresenceChangeForContacts({contact});
            }
            // Every pass has handed its list to the main queue once the adapter's queue is
            // idle; this block runs after all of them.
            list->objectValuesAdapter()->waitForQueue();
            runOnMain([&] { delivered = true; });
        });
        const bool done = spin(app, [&] { return delivered.load(); }) && onlineRows(*list) == expected;
        storm.join();
        // The paint and layout that follow the last list.
        spin(app, [] { return false; }, std::chrono::seconds(0));
        app.processEvents();
        const auto wall = clock_type::now() - start;
        const double mainCpu = threadCpuMs() - cpuStart;
        if (!done) {
            std::fprintf(stderr, "round %d: the list never showed the last change\n", round);
            return 1;
        }
        std::vector<double> spent = list->spent;
        std::sort(spent.begin(), spent.end());
        double total = 0;
        for (double value : spent) total += value;
        const auto at = [&](double share) { return spent.empty() ? 0.0 : spent[static_cast<std::size_t>(share * (spent.size() - 1))]; };
        std::printf("round %d: %zu list updates on the main thread: %.1f ms in all, %.3f ms per change; median %.3f ms, "
                    "99th percentile %.3f ms, longest %.3f ms; list current after %.1f ms\n",
                    round, spent.size(), total, total / kContacts, at(0.5), at(0.99), spent.empty() ? 0.0 : spent.back(),
                    ms(wall));
        std::vector<double> cpu = list->spentCpu;
        std::sort(cpu.begin(), cpu.end());
        double cpuTotal = 0;
        for (double value : cpu) cpuTotal += value;
        std::printf("round %d: main-thread CPU time: list updates %.1f ms in all, %.3f ms per change, longest %.3f ms; "
                    "whole round %.1f ms (%.3f ms per change)\n",
                    round, cpuTotal, cpuTotal / kContacts, cpu.empty() ? 0.0 : cpu.back(), mainCpu, mainCpu / kContacts);
    }
    list.reset();
    for (const auto& contact : contacts) contact->forget();
    return 0;
}
