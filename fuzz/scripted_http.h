#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <string>
#include <vector>

#include "core/server/curl_download.h"
#include "core/server/curl_download_pipelined.h"

namespace tavlo::fuzz {

// Stands for the server: every exchange answers with the next piece of the input, or fails
// (as a connection that breaks does) once the input is used up. Nothing touches the network.
class scripted_http final : public curl_download_i, public curl_download_pipelined_i {
public:
    explicit scripted_http(FuzzedDataProvider& input) : input_(input) {}

    int post(const std::string&, const char*, std::size_t, std::string& reply, bool, int) override
    {
        return answer(reply);
    }
    int post_form(const std::string&, const char*, std::size_t, std::string& reply, bool) override
    {
        return answer(reply);
    }
    int get(const std::string&, std::string& reply, bool) override { return answer(reply); }
    void set_reply_limit(std::size_t bytes) override { limit_ = bytes; }

    int add(const std::string&, std::string& reply, bool, const std::string*, bool) override
    {
        queued_.push_back(&reply);
        return 0;
    }
    int perform_all() override
    {
        int result = 0;
        for (std::string* reply : queued_) {
            // As the real transfer: once one fails, the replies after it stay empty.
            if (result == 0) result = answer(*reply);
        }
        queued_.clear();
        return result;
    }

private:
    static constexpr int receive_error = 56;
    static constexpr int too_large = 63;

    int answer(std::string& reply)
    {
        if (input_.remaining_bytes() == 0) return receive_error;
        std::string body = input_.ConsumeRandomLengthString();
        if (body.size() > limit_) return too_large;
        reply += body;
        return 0;
    }

    FuzzedDataProvider& input_;
    std::size_t limit_ = std::size_t(-1);
    std::vector<std::string*> queued_;
};

}  // namespace tavlo::fuzz
