// The thread sanitizer's canary: races between two of our own threads over Qt's shared strings
// and byte arrays, which the sanitizer must report under the options and suppression file every
// threaded test runs with. A rule that blinds the run to our own races makes this program pass
// quietly, and its test fail.
//
// Usage: tsan_canary <case>; it ends without a report only when the sanitizer saw nothing.

#include "Foundation/dispatch_queue.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QString>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

namespace {

constexpr int rounds = 2000;

// One thread fills a string and hands it to another through a flag that orders nothing.
void handedOverWithoutALock()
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
}

// Runs `first` on one of our serial queues and `second` on another, at the same time: `second`
// starts once `first` has begun, told through a flag that orders nothing, so nothing but a lock
// of their own would order what the two do. Returns once both have ended.
void onTwoQueues(const std::function<void()>& first, const std::function<void()>& second)
{
    std::atomic<bool> begun{false};
    std::atomic<bool> ended{false};
    SerialQueue one(QStringLiteral("canary one"));
    SerialQueue two(QStringLiteral("canary two"));
    one.async([&] {
        first();
        begun.store(true, std::memory_order_relaxed);
        while (!ended.load(std::memory_order_relaxed)) first();
    });
    two.async([&] {
        while (!begun.load(std::memory_order_relaxed)) std::this_thread::yield();
        second();
        ended.store(true, std::memory_order_relaxed);
    });
}

// A string one queue appends to, growing it (Qt moves its buffer), while another reads it.
void stringAppendedWhileRead()
{
    QString text = QString::number(12345);  // on the heap, where Qt moves it as it grows
    unsigned sum = 0;
    onTwoQueues([&] { sum += text.constData()[0].unicode(); },
                [&] {
                    for (int i = 0; i < rounds; ++i) text.append(QLatin1Char('x'));
                });
    std::printf("read %u\n", sum);
}

// A byte array one queue appends to while another reads it.
void bytesAppendedWhileRead()
{
    QByteArray bytes = QByteArray::number(12345);
    unsigned sum = 0;
    onTwoQueues([&] { sum += static_cast<unsigned char>(bytes.constData()[0]); },
                [&] {
                    for (int i = 0; i < rounds; ++i) bytes.append('x');
                });
    std::printf("read %u\n", sum);
}

struct Race {
    const char* name;
    void (*run)();
};

const Race races[] = {
    {"handed-over-without-a-lock", handedOverWithoutALock},
    {"string-appended-while-read", stringAppendedWhileRead},
    {"bytes-appended-while-read", bytesAppendedWhileRead},
};

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    for (const Race& race : races) {
        if (argc == 2 && std::strcmp(argv[1], race.name) == 0) {
            race.run();
            return 0;
        }
    }
    std::fprintf(stderr, "usage: %s <case>; the cases:\n", argv[0]);
    for (const Race& race : races) std::fprintf(stderr, "  %s\n", race.name);
    return 2;
}
