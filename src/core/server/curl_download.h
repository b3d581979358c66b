#pragma once

#include "core/server/curl_common.h"
#include "core/server/transfer_limits.h"

#include <cstddef>
#include <string>
#include <vector>

// Blocking HTTP(S) exchanges on the caller's thread. Results are libcurl codes, 0 for
// success; the reply body is appended to the caller's string.
class curl_download_i {
public:
    virtual int post(const std::string& url, const char* data, std::size_t length, std::string& reply, bool verify,
                     int timeout_seconds) = 0;
    virtual int post_form(const std::string& url, const char* data, std::size_t length, std::string& reply,
                          bool verify) = 0;
    virtual int get(const std::string& url, std::string& reply, bool verify) = 0;
    virtual ~curl_download_i() = default;
    // Largest reply body accepted; a larger one fails the exchange and leaves the reply empty.
    virtual void set_reply_limit(std::size_t bytes) = 0;
};

// One easy handle that runs exchanges one after another, keeping its connection alive
// between them. verify true admits https URLs only; TLS peers are always verified
// against the configured CAs. Used by one thread at a time.
class curl_download : public curl_download_i {
public:
    curl_download();
    explicit curl_download(const transfer_limits& limits);
    ~curl_download() override;
    curl_download(const curl_download&) = delete;
    curl_download& operator=(const curl_download&) = delete;

    // Raw POST of the bytes as application/octet-stream; a timeout above 0 shortens the
    // exchange's overall cap.
    int post(const std::string& url, const char* data, std::size_t length, std::string& reply, bool verify,
             int timeout_seconds) override;
    // multipart/form-data POST of one part named "name" with the file name "data".
    int post_form(const std::string& url, const char* data, std::size_t length, std::string& reply,
                  bool verify) override;
    int get(const std::string& url, std::string& reply, bool verify) override;

    void set_reply_limit(std::size_t bytes) override { limits_.reply_limit = bytes; }
    // HTTP status of the last exchange, 0 when none arrived.
    long last_status() const { return last_status_; }

private:
    int prepare(const std::string& url, std::string& reply, bool verify, curl_mime* form);
    int perform(std::string& reply);

    CURL* easy_;
    char error_[CURL_ERROR_SIZE];
    std::vector<curl_slist*> header_lists_;
    transfer_limits limits_;
    transfer_context context_;
    long last_status_ = 0;
};
