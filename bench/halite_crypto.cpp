// Sealing and opening DATA packets against the bare library calls on the same sizes.
// The halite figures include the header, the 'D' byte, the nonce and the SHA-256 key step
// of every packet; "with key step" adds that hash to the bare call for a fair floor.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstring>
#include <vector>

#include "core/transport/halite_crypto.h"
#include "core/transport/halite_packets.h"

namespace {

// Builds the key once, on the first call, as a function-local static. Every benchmark starts its
// sender, receiver or bare key from these same bytes, so the halite runs and the bare runs use
// identical key material.
const halite_key& shared()
{
    static const halite_key key = [] {
        halite_key k;
        k.fill(0x42);
        return k;
    }();
    return key;
}

// Only the first byte is set here; aggregate initialisation zeroes the other 31.
const unsigned char wire_key[32] = {7};

// One send_ratchet is reused across all iterations, so each timed call seals the next packet in
// its sequence. The out buffer is overwritten every time, and ClobberMemory keeps the compiler
// from dropping those writes. Only the payload length counts toward bytes processed, so the
// figures compare directly with the bare calls.
void halite_seal(benchmark::State& state)
{
    const std::vector<unsigned char> payload(static_cast<std::size_t>(state.range(0)), 0x61);
    send_ratchet sender;
    sender.init(shared().data(), 0);
    unsigned char out[halite::datagram_buffer_size];
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            write_data(out, sizeof(out), wire_key, sender, payload.data(), static_cast<long>(payload.size())));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Packets are sealed ahead of time in batches of 1024 by a sender that starts from the same key
// and counter as the receiver, so they arrive in the order they were made. When a batch runs out,
// it is resealed with timing paused, and the sender carries on the same sequence. Only header
// parsing and read_data are timed.
void halite_open(benchmark::State& state)
{
    constexpr std::size_t batch = 1024;
    const std::vector<unsigned char> payload(static_cast<std::size_t>(state.range(0)), 0x61);
    send_ratchet sender;
    sender.init(shared().data(), 0);
    receive_window receiver;
    receiver.init(shared().data(), 0);
    std::vector<std::vector<unsigned char>> packets(batch, std::vector<unsigned char>(halite::datagram_buffer_size));
    std::vector<std::size_t> lengths(batch);
    const auto refill = [&] {
        for (std::size_t i = 0; i < batch; ++i)
            lengths[i] = write_data(packets[i].data(), packets[i].size(), wire_key, sender, payload.data(),
                                    static_cast<long>(payload.size()));
    };
    refill();
    std::size_t next = 0;
    unsigned char work[halite::datagram_buffer_size];
    for (auto _ : state) {
        if (next == batch) {
            state.PauseTiming();
            refill();
            next = 0;
            state.ResumeTiming();
        }
        const unsigned char* datagram = packets[next].data();
        const unsigned char* cursor = datagram;
        const halite_header header = read_header(&cursor);
        const data_payload got =
            read_data(header, cursor, lengths[next] - halite::header_size, receiver, work, sizeof(work));
        benchmark::DoNotOptimize(got.length);
        ++next;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The nonce's first 16 bytes stay zero. A 64-bit counter, copied in host byte order into bytes 16
// to 23, gives every call a distinct nonce. With key_step, the key is hashed in place, so the next
// iteration seals under the new key, as a packet sequence would.
void bare_seal(benchmark::State& state, bool key_step)
{
    const std::vector<unsigned char> payload(static_cast<std::size_t>(state.range(0)), 0x61);
    halite_key key = shared();
    unsigned char nonce[24] = {};
    std::vector<unsigned char> out(payload.size() + crypto_secretbox_MACBYTES);
    std::uint64_t counter = 0;
    for (auto _ : state) {
        std::memcpy(nonce + 16, &counter, 8);
        ++counter;
        benchmark::DoNotOptimize(crypto_secretbox_easy(out.data(), payload.data(), payload.size(), nonce, key.data()));
        if (key_step) crypto_hash_sha256(key.data(), key.data(), key.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// One ciphertext is sealed before timing starts, with abort on failure, and then opened again and
// again. The key step writes into next_key and leaves key unchanged, so every open uses the key
// that sealed the box.
void bare_open(benchmark::State& state, bool key_step)
{
    const std::vector<unsigned char> payload(static_cast<std::size_t>(state.range(0)), 0x61);
    halite_key key = shared();
    const unsigned char nonce[24] = {1};
    std::vector<unsigned char> sealed(payload.size() + crypto_secretbox_MACBYTES), out(payload.size());
    if (crypto_secretbox_easy(sealed.data(), payload.data(), payload.size(), nonce, key.data()) != 0) std::abort();
    halite_key next_key;
    for (auto _ : state) {
        benchmark::DoNotOptimize(crypto_secretbox_open_easy(out.data(), sealed.data(), sealed.size(), nonce, key.data()));
        if (key_step) crypto_hash_sha256(next_key.data(), key.data(), key.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// These wrappers fix key_step because BENCHMARK registers functions that take only the State.
void sodium_seal(benchmark::State& state) { bare_seal(state, false); }
void sodium_seal_with_key_step(benchmark::State& state) { bare_seal(state, true); }
void sodium_open(benchmark::State& state) { bare_open(state, false); }
void sodium_open_with_key_step(benchmark::State& state) { bare_open(state, true); }

}  // namespace

// Each Arg becomes state.range(0), the payload length in bytes.
BENCHMARK(halite_seal)->Arg(64)->Arg(512)->Arg(1200);
BENCHMARK(sodium_seal)->Arg(64)->Arg(512)->Arg(1200);
BENCHMARK(sodium_seal_with_key_step)->Arg(64)->Arg(512)->Arg(1200);
BENCHMARK(halite_open)->Arg(64)->Arg(512)->Arg(1200);
BENCHMARK(sodium_open)->Arg(64)->Arg(512)->Arg(1200);
BENCHMARK(sodium_open_with_key_step)->Arg(64)->Arg(512)->Arg(1200);

int main(int argc, char** argv)
{
    // Must run before any benchmark calls into libsodium; a negative result means the library
    // could not initialise.
    if (sodium_init() < 0) return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
