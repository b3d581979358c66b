#pragma once

#include "core/server/transfer_limits.h"

#include <curl/curl.h>

#include <cstddef>
#include <string>

// What one easy handle's callbacks need: where the reply goes and how large it may grow.
struct transfer_context {
    std::string* reply = nullptr;
    std::size_t reply_limit = 0;
    bool reply_overflowed = false;
};

// libcurl's process-wide set-up, done once before the first handle is made.
void curl_global_once();

// Refuses (with a log line) an exchange that must not start: a URL that is not https when
// verify asks for it.
// Returns 0 or the libcurl code to report.
int curl_precheck(const std::string& url, bool verify);

// The options every easy handle gets; the easy handle was reset before. Without a form a
// header list with the content type is made and returned for the owner to free.
curl_slist* curl_common_options(CURL* easy, bool verify, char* error_buffer, curl_mime* form,
                                transfer_context& context, const std::string& url,
                                const transfer_limits& limits);

// Debug callback that adds the bytes on the wire to the usage counters HttpTx and HttpRx.
int curl_byte_counter(CURL* handle, curl_infotype type, char* data, std::size_t size, void* context);
