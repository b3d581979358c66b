#pragma once

#include "support/https/https_test_server.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tavlo::test {

// The invitation mailbox of the registration server, on the loopback HTTPS server:
//   POST invite {"contact", "toKey"}        files the sealed invitation under toKey
//   GET  invite?user=<16 bits>&latest=<ts>  the invitations filed after ts whose toKey
//        starts with those bits, page_size at a time:
//        {"status": 1, "count": "<left after this page>", "latest": ts', "results": [hex]}
// Time stamps are "t:<n>", n the filing number after the last one returned; a page
// without results hands the time stamp back unchanged.
class invitation_test_server {
public:
    invitation_test_server();
    ~invitation_test_server();

    https_test_server& http() { return *http_; }
    std::string base_url() const { return http_->base_url(); }

    struct filed_invitation {
        std::string to_key;  // 8 bytes
        std::string sealed;
    };
    std::vector<filed_invitation> filed() const;
    // Files an invitation as if it had been posted (forged ones, duplicates).
    void file(const std::string& to_key, const std::string& sealed);
    void set_page_size(std::size_t n);

    // Poll requests as received: the user bits, and the time stamp raw and decoded.
    struct poll_request {
        std::string user;
        std::string latest_raw;
        std::string latest;
    };
    std::vector<poll_request> polls() const;

    // Answers the polls from then on instead of the mailbox (misbehaving servers).
    using poll_script = std::function<http_reply(const poll_request&)>;
    void script_polls(poll_script script);

    // A bencoded poll reply; "count" and "latest" left out when empty.
    static http_reply poll_reply(const std::string& count, const std::string& latest,
                                 const std::vector<std::string>& results_hex);

private:
    http_reply handle(const recorded_request& request);
    http_reply mailbox_poll(const poll_request& poll);

    mutable std::mutex mutex_;
    std::vector<filed_invitation> filed_;
    std::vector<poll_request> polls_;
    std::size_t page_size_ = 50;
    poll_script script_;
    std::unique_ptr<https_test_server> http_;
};

}  // namespace tavlo::test
