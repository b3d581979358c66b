#pragma once

#include "core/server/curl_common.h"
#include "core/server/transfer_limits.h"

#include <memory>
#include <string>
#include <vector>

// A batch of requests to one host, run together over one kept-alive connection.
class curl_download_pipelined_i {
public:
    virtual int add(const std::string& url, std::string& reply, bool verify, const std::string* body, bool last) = 0;
    virtual int perform_all() = 0;
    virtual ~curl_download_pipelined_i() = default;
    // Largest reply body accepted per request, for requests added afterwards.
    virtual void set_reply_limit(std::size_t bytes) = 0;
};

// Requests queue with add (the final one marked last, which closes the connection after
// it) and run with perform_all, one after another in the order added. A transfer that
// fails leaves its reply and those of the requests after it empty. The object can be
// filled and run again.
class curl_download_pipelined : public curl_download_pipelined_i {
public:
    curl_download_pipelined();
    explicit curl_download_pipelined(const transfer_limits& limits);
    ~curl_download_pipelined() override;
    curl_download_pipelined(const curl_download_pipelined&) = delete;
    curl_download_pipelined& operator=(const curl_download_pipelined&) = delete;

    // Returns 0, or a CURLMcode (or a libcurl code when the request is refused).
    int add(const std::string& url, std::string& reply, bool verify, const std::string* body, bool last) override;
    // Returns 0, or the CURLMcode that stopped the run.
    int perform_all() override;
    void set_reply_limit(std::size_t bytes) override { limits_.reply_limit = bytes; }

private:
    struct request {
        CURL* easy = nullptr;
        curl_slist* headers = nullptr;
        std::unique_ptr<transfer_context> context;
        std::size_t reply_start = 0;
    };
    void release_requests();

    std::vector<request> requests_;
    CURLM* multi_;
    char error_[CURL_ERROR_SIZE];
    transfer_limits limits_;
};
