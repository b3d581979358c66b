// Loading settings.dat (lock, read, unseal, parse) and loading plus saving it, for a user
// with 1 and with 10 identities. The files live on tmpfs (/dev/shm) when there is one.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <memory>
#include <string>

#include "core/foundation/configuration_directory.h"
#include "core/foundation/core_config.h"
#include "core/platform/memory_key_store.h"
#include "core/settings/settings_file.h"
#include "core/settings/settings_key.h"

namespace {

namespace fs = boost::filesystem;

// Sets up a fresh configuration directory, a memory key store and a settings file for default_user
// with the given number of signed certificates; the destructor clears the directory setting and
// deletes the folder.
class settings_directory {
public:
    explicit settings_directory(int identities)
    {
        const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        path_ = base / fs::unique_path("tavlo-bench-%%%%-%%%%");
        fs::create_directories(path_);
        set_configuration_directory(path_.string());
        set_settings_key_store(std::make_shared<memory_key_store>());
        forget_settings_encryption_key();

        unsigned char signing_public[crypto_sign_PUBLICKEYBYTES];
        unsigned char signing_secret[crypto_sign_SECRETKEYBYTES];
        crypto_sign_keypair(signing_public, signing_secret);
        core_config config = current_core_config();
        // The public half of a new signing key goes into the core config; the secret half signs
        // each certificate below and is wiped afterwards.
        std::copy(std::begin(signing_public), std::end(signing_public), config.certificate_signing_key.begin());
        set_core_config(config);

        settings_file settings;
        std::string name = "default_user";
        const auto keys = settings.keys_for_user(name, false);
        for (int i = 0; i < identities; ++i) {
            user_certificate certificate;
            certificate.public_key = keys->public_key;
            // Distinct identities per index, e.g. i = 0 gives "phone:15550001000".
            certificate.identity = "phone:1555000" + std::to_string(1000 + i);
            certificate.number = static_cast<std::uint64_t>(i);
            std::uint8_t buffer[user_certificate::max_size];
            const int size = certificate.serialize(buffer, sizeof buffer);
            // Signs the serialized certificate from byte 64 to its end, writing the detached
            // signature into the certificate before it is added.
            crypto_sign_detached(certificate.signature.data(), nullptr, buffer + 64,
                                 static_cast<unsigned long long>(size) - 64, signing_secret);
            settings.add_certificate(name, certificate.identity, certificate);
        }
        sodium_memzero(signing_secret, sizeof signing_secret);
    }

    ~settings_directory()
    {
        set_configuration_directory("");
        boost::system::error_code ec;
        fs::remove_all(path_, ec);
    }

private:
    fs::path path_;
};

void BM_SettingsLoad(benchmark::State& state)
{
    settings_directory directory(static_cast<int>(state.range(0)));
    // Each iteration builds a new settings_file; the setting read is passed to DoNotOptimize so
    // the result is kept.
    for (auto _ : state) {
        settings_file settings;
        benchmark::DoNotOptimize(settings.get_int(int_setting::launch_count));
    }
}
BENCHMARK(BM_SettingsLoad)->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond);

void BM_SettingsLoadAndSave(benchmark::State& state)
{
    settings_directory directory(static_cast<int>(state.range(0)));
    int count = 0;
    // Each iteration stores a new launch count, so every save writes a changed value.
    for (auto _ : state) {
        settings_file settings;
        settings.set_int(int_setting::launch_count, ++count);
    }
}
BENCHMARK(BM_SettingsLoadAndSave)->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
