#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/communicator/communicator.h"
#include "core/foundation/configuration_directory.h"
#include "core/foundation/core_config.h"
#include "core/foundation/log.h"
#include "core/platform/key_store.h"
#include "core/platform/memory_key_store.h"
#include "core/settings/settings_key.h"
#include "support/loopback_config.h"
#include "support/temp_dir.h"

// A whole communicator run on a thread of its own, over a temporary configuration directory,
// an in-memory key store and a configuration that stays on this machine; its log lines are
// kept for the test to read.
class running_core_test : public testing::Test {
protected:
    void SetUp() override
    {
        set_configuration_directory(dir.str());
        set_settings_key_store(std::make_shared<memory_key_store>());
        forget_settings_encryption_key();
        set_core_config(tavlo::test::loopback_config());
        set_log_hook([this](log_level, std::string_view message) {
            std::lock_guard<std::mutex> lock(log_mutex);
            if (message == "shutdown complete. exiting") shutdown_completed = std::chrono::steady_clock::now();
            log_lines.emplace_back(message);
        });
    }

    void TearDown() override
    {
        if (thread.joinable()) stop();
        core.reset();
        set_log_hook({});
        set_core_config(core_config_defaults());
        set_settings_key_store(nullptr);
        forget_settings_encryption_key();
        set_configuration_directory("");
    }

    // What the core's run reported once it listened or failed; -1 when it said nothing in time.
    // A dht_port of -1 keeps the one the core drew; `prepare` sets the core up further before
    // it runs.
    int start(int sip_port = 0, int dht_port = 0, const std::function<void(communicator&)>& prepare = {})
    {
        using namespace std::chrono_literals;
        core = std::make_unique<communicator>();
        core->set_sip_port(sip_port);
        if (dht_port >= 0) core->set_dht_port(dht_port);
        if (prepare) prepare(*core);
        std::promise<int> result;
        auto answer = result.get_future();
        thread = std::thread([this, &result] { core->run(&result); });
        if (answer.wait_for(10s) != std::future_status::ready) return -1;
        return answer.get();
    }

    // Names the agent's port to the running core, as the application does once its agent is
    // bound; whether the core took it.
    bool name_agent(std::uint16_t port)
    {
        auto done = std::make_shared<std::promise<bool>>();
        auto taken = done->get_future();
        communicator* running = core.get();
        running->service().post([running, port, done] { done->set_value(running->pin_agent(port)); });
        return taken.wait_for(std::chrono::seconds(10)) == std::future_status::ready && taken.get();
    }

    // Stops the core; the time it took.
    std::chrono::milliseconds stop()
    {
        const auto begin = std::chrono::steady_clock::now();
        core->stop();
        thread.join();
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    }

    // A stop's time until its shutdown completed (what peers and the core's own work decide)
    // and in all (with the last writes to disk).
    struct stop_times {
        std::chrono::milliseconds until_complete;
        std::chrono::milliseconds whole;
    };
    stop_times timed_stop()
    {
        const auto begin = std::chrono::steady_clock::now();
        const auto whole = stop();
        std::lock_guard<std::mutex> lock(log_mutex);
        return {std::chrono::duration_cast<std::chrono::milliseconds>(shutdown_completed - begin), whole};
    }

    tavlo::test::temp_dir dir;
    std::unique_ptr<communicator> core;
    std::thread thread;
    std::mutex log_mutex;
    std::vector<std::string> log_lines;
    std::chrono::steady_clock::time_point shutdown_completed;
};
