// Reading a People API reply of 10,000 persons into address-book entries, beside a bare
// JSON parse of the same bytes: the entries should cost no more than the parse itself.
#include <benchmark/benchmark.h>

#include <QJsonDocument>

#include "Core/Google/google_people_parser.h"
#include "support/google/people_reply.h"

namespace {

const QByteArray& reply()
{
    static const QByteArray bytes = tavlo::test::peopleReply(0, 10000, QStringLiteral("next"), QStringLiteral("https://lh3.example/photo.jpg"));
    return bytes;
}

void BareJsonParse(benchmark::State& state)
{
    const QByteArray& bytes = reply();
    for (auto _ : state) {
        QJsonDocument document = QJsonDocument::fromJson(bytes);
        benchmark::DoNotOptimize(document);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes.size());
}
BENCHMARK(BareJsonParse)->Unit(benchmark::kMillisecond);

void PeoplePageParse(benchmark::State& state)
{
    const QByteArray& bytes = reply();
    for (auto _ : state) {
        auto page = parseGooglePeoplePage(bytes);
        if (!page || page->entries.size() != 10000) state.SkipWithError("the reply did not parse whole");
        benchmark::DoNotOptimize(page);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes.size());
}
BENCHMARK(PeoplePageParse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
