// The thread sanitizer's canary: races between two of our own threads over a Qt string,
// which the sanitizer must report under the suppression file the threaded tests run with. A
// rule that blinds the run to our own races makes this program pass quietly, and its test
// fail.
//
// Usage: tsan_canary <case>; it ends without a report only when the sanitizer saw nothing.

#include <QString>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

constexpr int rounds = 2000;

// One thread fills a string and hands it to another through a flag that orders nothing.
int handedOverWithoutALock()
{
    QString text;
    std::atomic<bool> filled{false};
    std::thread writer([&] {
        text = QString(64, QLatin1Char('a'));
        for (int i = 0; i < text.size(); ++i) text[i] = QLatin1Char('b');
        filled.store(true, std::memory_order_relaxed);
    });
    std::thread reader([&] {
        while (!filled.load(std::memory_order_relaxed)) std::this_thread::yield();
        int bs = 0;
        for (int i = 0; i < text.size(); ++i) bs += text.at(i) == QLatin1Char('b');
        std::printf("read %d characters\n", bs);
    });
    writer.join();
    reader.join();
    return 0;
}

// One thread keeps growing a shared string (Qt moves its buffer) while another reads it.
int grownWhileRead()
{
    QString text = QString::number(12345);  // on the heap, where Qt moves it as it grows
    std::atomic<bool> reading{false};
    std::thread writer([&] {
        while (!reading.load(std::memory_order_relaxed)) std::this_thread::yield();
        for (int i = 0; i < rounds; ++i) text.append(QLatin1Char('x'));
    });
    std::thread reader([&] {
        const QChar* chars = text.constData();
        reading.store(true, std::memory_order_relaxed);
        unsigned sum = 0;
        for (int i = 0; i < rounds; ++i) sum += chars[i % 5].unicode();
        std::printf("read %u\n", sum);
    });
    writer.join();
    reader.join();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "handed-over-without-a-lock") == 0) return handedOverWithoutALock();
    if (argc == 2 && std::strcmp(argv[1], "grown-while-read") == 0) return grownWhileRead();
    std::fprintf(stderr, "usage: %s handed-over-without-a-lock|grown-while-read\n", argv[0]);
    return 2;
}
