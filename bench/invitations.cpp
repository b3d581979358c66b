// Every poll returns the invitations of everyone who shares a 16-bit hash prefix with the
// user, and only trial decryption tells ours apart; the cost of refusing somebody else's
// invitation should be that of one failed box opening, nothing more.
#include "core/server/invitation_seal.h"

#include "core/foundation/hex.h"
#include "core/foundation/sha1.h"
#include "core/settings/user_certificate.h"

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr std::size_t invitation_count = 10000;

struct key_pair {
    public_key_t public_key;
    secret_key_t secret_key;
    key_pair() { crypto_box_keypair(public_key.data(), secret_key.data()); }
};

// Invitations from and to strangers, and the key pair of the user who polls.
struct fixture {
    key_pair own;
    std::vector<std::string> sealed;

    fixture()
    {
        if (sodium_init() < 0) std::abort();
        sealed.reserve(invitation_count);
        key_pair inviter, stranger;
        for (std::size_t i = 0; i < invitation_count; ++i)
            sealed.push_back(seal_invitation(inviter.public_key, inviter.secret_key, stranger.public_key.data(), {},
                                             "Nickname " + std::to_string(i)));
    }
};

const fixture& invitations()
{
    static const fixture f;
    return f;
}

void open_invitations_for_others(benchmark::State& state)
{
    const fixture& f = invitations();
    for (auto _ : state) {
        std::size_t opened = 0;
        for (const std::string& s : f.sealed) {
            std::string copy = s;
            public_key_t inviter;
            std::string identity, message;
            opened += open_invitation(copy, f.own.public_key, f.own.secret_key, inviter, identity, message);
        }
        if (opened != 0) state.SkipWithError("an invitation for somebody else opened");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * invitation_count));
}

// What the poll does per result: the text decoded, its digest for invites.dat, the opening.
void poll_results_for_others(benchmark::State& state)
{
    const fixture& f = invitations();
    std::vector<std::string> texts;
    for (const std::string& s : f.sealed) texts.push_back(hex_encode(s));
    for (auto _ : state) {
        std::size_t opened = 0;
        for (const std::string& t : texts) {
            auto bytes = hex_decode(t);
            benchmark::DoNotOptimize(sha1_digest(*bytes));
            invitation out;
            opened += unbox_invitation_bytes(std::move(*bytes), f.own.public_key, f.own.secret_key, out) == 0;
        }
        if (opened != 0) state.SkipWithError("an invitation for somebody else opened");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * invitation_count));
}

// The floor: one crypto_box_open_easy of each outer layer, into a buffer made beforehand.
void bare_box_open(benchmark::State& state)
{
    const fixture& f = invitations();
    std::vector<unsigned char> plain(2048);
    for (auto _ : state) {
        std::size_t opened = 0;
        for (const std::string& s : f.sealed) {
            const auto* b = reinterpret_cast<const unsigned char*>(s.data());
            // ephemeral key (32) | nonce (24) | authenticator and ciphertext
            opened += crypto_box_open_easy(plain.data(), b + 56, s.size() - 56, b + 32, b, f.own.secret_key.data()) == 0;
        }
        if (opened != 0) state.SkipWithError("a box for somebody else opened");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * invitation_count));
}

}  // namespace

BENCHMARK(bare_box_open)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(open_invitations_for_others)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(poll_results_for_others)->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
