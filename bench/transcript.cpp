// The transcript with 10,000 loaded messages: main-thread time for one new message (the
// notification, the adapter's hand-over, the list update and one paint); with 1,000 to 100,000
// messages, for a resize of the window (at a width not measured before, and back at a known
// one) and for a scroll-bar step after a change of width. Beside them, on the same machine in
// the same run: measuring the text of one screenful of rows, and a plain list view of as many
// rows laid out at a new width.
#include "Foundation/notification_names.h"
#include "Foundation/notification_center.h"
#include "Models/conversation_model.h"
#include "Models/message_model.h"
#include "UserInterface/ViewControllers/Panes/Transcript/conversation_messages_view_controller.h"

#include <QAbstractListModel>
#include <QApplication>
#include <QElapsedTimer>
#include <QListView>
#include <QScrollBar>

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

namespace {

// The local user's key, 64 characters long; main hands it to MessageModel as the local user's
// public key before any benchmark runs, so messages whose fromKey is kUser are the user's own.
const QString kUser = QStringLiteral("11").repeated(32);

// Every third number (0, 3, 6, ...) is a message sent from kUser to the peer with StatusSent, and
// the others are received from the peer. The number goes into the text, so no two rows carry the
// same string. Every message is marked read.
MessageModelPtr benchMessage(const QString& peer, const QDateTime& time, int number)
{
    auto message = MessageModel::model();
    message->setStringValue(QStringLiteral("Message number %1, long enough to wrap once the pane is narrow enough to "
                                           "make it wrap onto a second line of text")
                                .arg(number));
    message->setTimestamp(time);
    message->setConversationKey(peer);
    const bool sent = number % 3 == 0;
    message->setFromKey(sent ? kUser : peer);
    message->setToKey(sent ? peer : kUser);
    message->setStatus(sent ? MessageModel::StatusSent : MessageModel::StatusReceived);
    message->setHasBeenRead(true);
    return message;
}

// Returns the CPU time the calling thread has used, in ms: tv_sec 2 and tv_nsec 500000000 give
// 2500. The difference between two calls leaves out any time the thread spent waiting for a
// processor.
double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Adds the main-thread time of the adapter's hand-over to a running sum.
class TimedTranscript : public ConversationMessagesViewController {
public:
    // Times the base class's hand-over in both wall time and thread CPU time. handOvers rises once
    // per call, so BM_TranscriptNewMessage can wait until it passes the value it saw before
    // posting.
    void adapterDidReceiveNewMessagesAsObjectValues(ConversationMessagesObjectValueAdapter& adapter,
                                                    const ConversationMessagesObjectValues& rows) override
    {
        QElapsedTimer timer;
        timer.start();
        const double cpu = threadCpuMs();
        ConversationMessagesViewController::adapterDidReceiveNewMessagesAsObjectValues(adapter, rows);
        handOverCpuMs += threadCpuMs() - cpu;
        handOverNs += timer.nsecsElapsed();
        ++handOvers;
    }
    // All three sums run from construction and are never reset, so callers subtract a snapshot.
    // That includes the hand-overs made while Loaded loads its messages.
    qint64 handOverNs = 0;
    double handOverCpuMs = 0;
    int handOvers = 0;
};

// 62 characters of "22" followed by a zero-padded call counter, so each call gives a new peer key:
// the first ends in "01" and the tenth in "10".
QString nextPeer()
{
    static int made = 0;
    return QStringLiteral("22").repeated(31) + QStringLiteral("%1").arg(++made, 2, 10, QLatin1Char('0'));
}

// One conversation with `count` stored messages, shown in an 800x600 transcript. The destructor
// releases the transcript first, then the adapters, then the conversation.
struct Loaded {
    QString peer = nextPeer();
    ConversationModelPtr conversation;
    ContactModelPtr contact;
    std::unique_ptr<TimedTranscript> transcript = std::make_unique<TimedTranscript>();
    // Each nextMessage call moves this forward ten minutes before using it, so the first message
    // is stamped 08:10 UTC.
    QDateTime next = QDateTime(QDate(2025, 1, 1), QTime(8, 0), Qt::UTC);
    int number = 0;

    // The view is sized and shown before updateUsingContact. Loading then waits until the
    // transcript has more rows than there are messages. waitFor gives up silently after 30 s, so a
    // load that never finishes still lets the benchmark run.
    explicit Loaded(int count)
    {
        conversation = ConversationModel::modelWithConversationKey(peer);
        contact = ContactModel::modelForPublicKey(std::optional<QString>(peer));
        QList<MessageModelPtr> messages;
        for (int i = 0; i < count; ++i) messages.append(nextMessage());
        conversation->addStoredMessages(messages);
        transcript->view()->resize(800, 600);
        transcript->view()->show();
        transcript->updateUsingContact(contact, conversation);
        waitFor([&] { return transcript->numberOfRows() > count; });
    }
    ~Loaded()
    {
        transcript.reset();
        ConversationMessagesObjectValueAdapter::forgetAll();
        conversation->forget();
    }
    // Timestamps rise with `number`, so a new message is always the conversation's newest.
    MessageModelPtr nextMessage()
    {
        next = next.addSecs(600);
        return benchMessage(peer, next, number++);
    }
    // Pumps events in slices of at most 5 ms and yields between them, until the condition holds or
    // 30 s pass. Both outcomes return the same way, and the caller cannot tell which one happened.
    template <typename Condition>
    static void waitFor(Condition&& condition)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!condition() && std::chrono::steady_clock::now() < end) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            std::this_thread::yield();
        }
    }
};

// Splits one new message into three timed parts: the post (addNewReceivedMessages), the hand-over
// (timed inside TimedTranscript while waitFor pumps events), and a forced repaint with the events
// that follow. Time spent polling inside waitFor is not counted.
void BM_TranscriptNewMessage(benchmark::State& state)
{
    Loaded loaded(static_cast<int>(state.range(0)));
    // The main thread's time by phase: the model's notification, the list's hand-over, the
    // paint and the events that follow.
    qint64 postNs = 0;
    qint64 paintNs = 0;
    // The main thread's CPU time over the same phases: on a loaded machine the wall time
    // also counts the time the thread waited for a processor.
    double cpuMs = 0;
    // Taking this snapshot keeps the hand-overs made during loading out of handover_ms.
    const qint64 handOverStart = loaded.transcript->handOverNs;
    for (auto _ : state) {
        auto message = loaded.nextMessage();
        const int before = loaded.transcript->handOvers;
        const qint64 handOverBefore = loaded.transcript->handOverNs;
        QElapsedTimer timer;
        timer.start();
        double cpu = threadCpuMs();
        loaded.conversation->addNewReceivedMessages({message});
        const qint64 post = timer.nsecsElapsed();
        cpuMs += threadCpuMs() - cpu;
        Loaded::waitFor([&] { return loaded.transcript->handOvers > before; });
        timer.restart();
        cpu = threadCpuMs();
        loaded.transcript->view()->repaint();
        QCoreApplication::processEvents();
        const qint64 paint = timer.nsecsElapsed();
        cpuMs += threadCpuMs() - cpu;
        postNs += post;
        paintNs += paint;
        // Manual time is the sum of the three parts. For example, a 0.2 ms post, a 1 ms hand-over
        // and a 3 ms paint give 4.2 ms, passed as 0.0042 s.
        state.SetIterationTime(static_cast<double>(post + paint + loaded.transcript->handOverNs - handOverBefore) / 1e9);
    }
    // The counters are per-iteration averages; with Iterations(200), each sum is divided by 200.
    const double iterations = static_cast<double>(state.iterations());
    state.counters["rows"] = loaded.transcript->numberOfRows();
    state.counters["post_ms"] = static_cast<double>(postNs) / 1e6 / iterations;
    state.counters["handover_ms"] = static_cast<double>(loaded.transcript->handOverNs - handOverStart) / 1e6 / iterations;
    state.counters["paint_ms"] = static_cast<double>(paintNs) / 1e6 / iterations;
    state.counters["main_cpu_ms"] = (cpuMs + loaded.transcript->handOverCpuMs) / iterations;
}
// UseManualTime makes the reported time the SetIterationTime values rather than the loop's wall
// time.
BENCHMARK(BM_TranscriptNewMessage)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

// range(1) picks the widths. When it is nonzero the widths run 707, 714, 721, ..., none of them
// used before. When it is zero, odd steps use 900 and even steps use 800, the width Loaded started
// at, so every width after the first two has been laid out already.
void BM_TranscriptResize(benchmark::State& state)
{
    const bool newWidth = state.range(1) != 0;
    Loaded loaded(static_cast<int>(state.range(0)));
    int step = 0;
    double cpuMs = 0;
    for (auto _ : state) {
        ++step;
        const int width = newWidth ? 700 + 7 * step : (step % 2 ? 900 : 800);
        QElapsedTimer timer;
        timer.start();
        const double cpu = threadCpuMs();
        loaded.transcript->view()->resize(width, 600);
        // The window-resize notification is posted after the view has its new size, so whatever
        // observes it sees that size.
        NotificationCenter::defaultCenter().post(QString::fromLatin1(kDidResizeApplicationWindow));
        loaded.transcript->view()->repaint();
        QCoreApplication::processEvents();
        cpuMs += threadCpuMs() - cpu;
        state.SetIterationTime(static_cast<double>(timer.nsecsElapsed()) / 1e9);
    }
    state.counters["main_cpu_ms"] = cpuMs / static_cast<double>(state.iterations());
    // The 60 Hz frame budget, about 16.67 ms, printed beside the timings for comparison.
    state.counters["frame_ms"] = 1000.0 / 60.0;
}
// Each message count runs once with new widths and once with alternating known ones.
BENCHMARK(BM_TranscriptResize)
    ->Args({1000, 1})
    ->Args({1000, 0})
    ->Args({10000, 1})
    ->Args({10000, 0})
    ->Args({100000, 1})
    ->Args({100000, 0})
    ->ArgNames({"messages", "newWidth"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// A page up by the scroll bar, each time into rows last measured at another width, from the
// newest message back.
void BM_TranscriptScrollAfterResize(benchmark::State& state)
{
    // 733 px is none of the widths Loaded or the resize benchmarks use, so the rows reached by
    // paging were last laid out at 800 px.
    Loaded loaded(static_cast<int>(state.range(0)));
    QScrollBar* bar = loaded.transcript->tableView()->verticalScrollBar();
    loaded.transcript->view()->resize(733, 600);
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kDidResizeApplicationWindow));
    QCoreApplication::processEvents();
    double cpuMs = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        const double cpu = threadCpuMs();
        // Moves the scroll bar up by one page step, so each of the 20 iterations reaches a further
        // screenful of rows.
        bar->triggerAction(QAbstractSlider::SliderPageStepSub);
        loaded.transcript->view()->repaint();
        QCoreApplication::processEvents();
        cpuMs += threadCpuMs() - cpu;
        state.SetIterationTime(static_cast<double>(timer.nsecsElapsed()) / 1e9);
    }
    state.counters["main_cpu_ms"] = cpuMs / static_cast<double>(state.iterations());
    state.counters["frame_ms"] = 1000.0 / 60.0;
}
BENCHMARK(BM_TranscriptScrollAfterResize)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->ArgNames({"messages"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// The reference: a plain list view whose rows' heights are known, resized to a new width, which
// has it place every row again.
class KnownHeights : public QAbstractListModel {
public:
    // Heights fall between 40 and 99 and vary from row to row: row 0 gets 40, row 1 gets 40 + 7919
    // % 60 = 99, and row 2 gets 98.
    explicit KnownHeights(int rows)
    {
        for (int row = 0; row < rows; ++row) heights.push_back(40 + (row * 7919) % 60);
    }
    int rowCount(const QModelIndex& parent = QModelIndex()) const override
    {
        return parent.isValid() ? 0 : static_cast<int>(heights.size());
    }
    QVariant data(const QModelIndex& index, int role) const override
    {
        // Only the size hint is answered, so the list has no text to lay out and takes each row's
        // height straight from the model.
        if (role == Qt::SizeHintRole) return QSize(100, heights[static_cast<std::size_t>(index.row())]);
        return {};
    }
    std::vector<int> heights;
};

void BM_ReferencePlainListResize(benchmark::State& state)
{
    KnownHeights model(static_cast<int>(state.range(0)));
    QListView list;
    // Adjust makes the list lay its items out again when it is resized. doItemsLayout is also
    // called directly, so the layout happens inside the timed part.
    list.setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list.setResizeMode(QListView::Adjust);
    list.setModel(&model);
    list.resize(800, 600);
    list.show();
    list.doItemsLayout();
    QCoreApplication::processEvents();
    int step = 0;
    double cpuMs = 0;
    for (auto _ : state) {
        ++step;
        QElapsedTimer timer;
        timer.start();
        const double cpu = threadCpuMs();
        // The same width sequence as BM_TranscriptResize with newWidth set: 707, 714, ...
        list.resize(700 + 7 * step, 600);
        list.doItemsLayout();
        list.repaint();
        QCoreApplication::processEvents();
        cpuMs += threadCpuMs() - cpu;
        state.SetIterationTime(static_cast<double>(timer.nsecsElapsed()) / 1e9);
    }
    state.counters["main_cpu_ms"] = cpuMs / static_cast<double>(state.iterations());
    state.counters["frame_ms"] = 1000.0 / 60.0;
}
BENCHMARK(BM_ReferencePlainListResize)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->ArgNames({"rows"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// The reference: the text of 40 rows (about two screenfuls) measured at a new width each time.
void BM_ReferenceMeasureScreenful(benchmark::State& state)
{
    // Forty messages from one fixed timestamp; only their texts are measured here.
    const QString peer = nextPeer();
    const QDateTime time(QDate(2025, 1, 1), QTime(8, 0), Qt::UTC);
    QStringList texts;
    for (int i = 0; i < 40; ++i) texts.append(benchMessage(peer, time, i)->stringValue().value_or(QString()));
    int step = 0;
    for (auto _ : state) {
        ++step;
        double total = 0;
        // Widths run 401, 402, ..., 599 and then wrap to 400, so all 200 iterations measure at
        // different widths. DoNotOptimize keeps the summed heights from being dropped.
        for (const QString& text : texts) total += MessageBubbleTableCellView::messageTextHeight(text, 400 + step % 200);
        benchmark::DoNotOptimize(total);
    }
    state.counters["frame_ms"] = 1000.0 / 60.0;
}
// No UseManualTime here, so the loop's own wall time is reported.
BENCHMARK(BM_ReferenceMeasureScreenful)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

int main(int argc, char** argv)
{
    // Runs without a display unless the caller chose a platform. The QApplication is created
    // before any benchmark makes a widget.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    // Set before the benchmarks run, since benchMessage and the transcript compare keys against
    // kUser.
    MessageModel::setLocalUserPublicKeySource([] { return std::optional<QString>(kUser); });
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
