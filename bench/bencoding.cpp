// Parse and write costs of typical bencoded messages: time and heap
// allocations (operator new) per message.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "core/bencoding/benc_entity.h"
#include "core/bencoding/bencoded_emitter.h"

namespace {

// Counts every call to the replaced global operator new from any thread, the benchmark library's
// own included; relaxed order suffices since only totals are read.
std::atomic<long> g_allocations{0};

}  // namespace

// The replacement pair below is malloc/free underneath; GCC sees only the
// inlined free next to a new-expression and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n)
{
    // A request for 0 bytes still gets 1 byte, so operator new returns a distinct non-null pointer
    // as it must.
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

// The sized form ignores the size and frees like the unsized one.
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

std::string str(const std::string& s)
{
    // A bencoded string: decimal length, colon, bytes; "ping" becomes "4:ping".
    return std::to_string(s.size()) + ":" + s;
}

std::string bytes(size_t n, char seed)
{
    // Each byte is seed + 7i, wrapping in char, so the strings hold arbitrary byte values and test
    // binary-safe parsing; with seed 'a' (97) they start 97, 104, 111.
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(seed + i * 7);
    return s;
}

std::string krpc_ping()
{
    // Dictionary keys are written in sorted order (a, q, t, v, y), as bencoding requires.
    return "d1:ad2:id" + str(bytes(20, 'a')) + "e1:q4:ping1:t4:aaaa1:v4:ct011:y1:qe";
}

std::string get_peers_reply()
{
    // The nodes string is 8 × 26 = 208 bytes.
    return "d1:rd2:id" + str(bytes(20, 'b')) + "5:nodes" + str(bytes(8 * 26, 'c')) + "5:token" +
           str(bytes(8, 'd')) + "e1:t4:aaaa1:v4:ct011:y1:re";
}

std::string put_query()
{
    return "d1:ad2:id" + str(bytes(20, 'e')) + "1:k" + str(bytes(32, 'f')) + "3:seqi42e3:sig" + str(bytes(64, 'g')) +
           "5:token" + str(bytes(8, 'h')) + "1:v" + str(bytes(1000, 'i')) + "e1:q3:put1:t4:aaaa1:v4:ct011:y1:qe";
}

// About 1 MB: a list of node records, as in a saved routing table.
std::string one_megabyte_file()
{
    std::string s = "d5:nodesl";
    // Appends records until the text is within 64 bytes of 1 MiB (1,048,512 bytes) and then closes
    // the list; the char cast wraps, so id seeds repeat every 256 records.
    for (int i = 0; s.size() < (1u << 20) - 64; ++i)
        s += "d2:id" + str(bytes(20, static_cast<char>(i))) + "2:ip" + str(bytes(6, static_cast<char>(i * 3))) +
             "4:seeni" + std::to_string(1700000000 + i) + "ee";
    return s + "e7:versioni1ee";
}

void report(benchmark::State& state, long allocations, size_t size)
{
    // kAvgIterations divides the total by the iteration count, giving allocations per message.
    state.counters["allocs/msg"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
    // Throughput is always counted in bytes of the bencoded text, for emitting and serializing as
    // well as parsing.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
    state.SetLabel(std::to_string(size) + " B");
}

void BM_Parse(benchmark::State& state, const std::string& text)
{
    BencEntity value;
    // The count spans the whole timed loop, so allocations by the benchmark library inside it are
    // counted too; one value is reused for every parse.
    const long before = g_allocations.load();
    for (auto _ : state) {
        bool ok = BencEntity::parse_whole(text.data(), text.size(), value);
        benchmark::DoNotOptimize(ok);
        if (!ok)
            state.SkipWithError("parse failed");
    }
    report(state, g_allocations.load() - before, text.size());
}

// Writes with one emitter kept across messages, as a sender would; the result
// buffer is one malloc (not counted above) freed right away.
void BM_Emit(benchmark::State& state, const std::string& text)
{
    BencEntity value;
    if (!BencEntity::parse_whole(text.data(), text.size(), value)) {
        state.SkipWithError("parse failed");
        return;
    }
    // Kept across iterations so only per-message allocations count, not the emitter's own setup.
    BencodedEmitter emitter;
    const long before = g_allocations.load();
    for (auto _ : state) {
        emitter.emit(value);
        size_t len = 0;
        unsigned char* out = emitter.take_result(&len);
        benchmark::DoNotOptimize(out);
        std::free(out);
    }
    report(state, g_allocations.load() - before, text.size());
}

void BM_Serialize(benchmark::State& state, const std::string& text)
{
    BencEntity value;
    if (!BencEntity::parse_whole(text.data(), text.size(), value)) {
        state.SkipWithError("parse failed");
        return;
    }
    const long before = g_allocations.load();
    for (auto _ : state) {
        size_t len = 0;
        // The buffer serialize returns is freed with free, as take_result's is above.
        unsigned char* out = BencEntity::serialize(value, &len);
        benchmark::DoNotOptimize(out);
        std::free(out);
    }
    report(state, g_allocations.load() - before, text.size());
}

// Built at static initialization, before BENCHMARK_MAIN runs, so these allocations fall before
// every "before" snapshot.
const std::string kPing = krpc_ping();
const std::string kReply = get_peers_reply();
const std::string kPut = put_query();
const std::string kFile = one_megabyte_file();

}  // namespace

BENCHMARK_CAPTURE(BM_Parse, ping, kPing);
BENCHMARK_CAPTURE(BM_Parse, get_peers_reply, kReply);
BENCHMARK_CAPTURE(BM_Parse, put_1000, kPut);
BENCHMARK_CAPTURE(BM_Parse, file_1mb, kFile);
BENCHMARK_CAPTURE(BM_Emit, ping, kPing);
BENCHMARK_CAPTURE(BM_Emit, get_peers_reply, kReply);
BENCHMARK_CAPTURE(BM_Emit, put_1000, kPut);
BENCHMARK_CAPTURE(BM_Emit, file_1mb, kFile);
BENCHMARK_CAPTURE(BM_Serialize, ping, kPing);
BENCHMARK_CAPTURE(BM_Serialize, get_peers_reply, kReply);
BENCHMARK_CAPTURE(BM_Serialize, file_1mb, kFile);

BENCHMARK_MAIN();
