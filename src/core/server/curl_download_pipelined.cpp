/*
 * Runs a batch of queued HTTP requests through a libcurl multi handle capped at one connection, so
 * the requests travel one after another over a connection kept alive between them. add gives each
 * request its own easy handle, header list and heap-held transfer context, and records where its
 * reply started. perform_all attaches the handles one at a time, drives each to completion and,
 * when it gets to the end, frees the whole batch. Each request's reply limit is taken from limits_
 * when it is added, so set_reply_limit changes only requests added later.
 */
#include "core/server/curl_download_pipelined.h"

#include "core/foundation/log.h"

// Delegates to the limits-taking constructor with the process's current transfer limits.
curl_download_pipelined::curl_download_pipelined() : curl_download_pipelined(current_transfer_limits()) {}

curl_download_pipelined::curl_download_pipelined(const transfer_limits& limits) : limits_(limits)
{
    curl_global_once();
    // A null multi handle makes every later add fail with CURLM_INTERNAL_ERROR.
    multi_ = curl_multi_init();
    error_[0] = '\0';
    // HTTP/1.1 pipelining no longer exists in libcurl: the batch shares one connection,
    // one request after another.
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
    // Capping both per-host and total connections at one keeps every request of the batch on a
    // single connection.
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
    curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, 1L);
}

curl_download_pipelined::~curl_download_pipelined()
{
    release_requests();
    if (multi_) curl_multi_cleanup(multi_);
}

void curl_download_pipelined::release_requests()
{
    // Called at the end of a run and from the destructor, so requests that were queued but never
    // run are freed too.
    for (request& r : requests_) {
        curl_multi_remove_handle(multi_, r.easy);
        curl_easy_cleanup(r.easy);
        curl_slist_free_all(r.headers);
    }
    requests_.clear();
}

int curl_download_pipelined::add(const std::string& url, std::string& reply, bool verify, const std::string* body,
                                 bool last)
{
    if (!multi_) return CURLM_INTERNAL_ERROR;
    // A refused URL queues nothing and returns the libcurl code from the precheck.
    if (const int refused = curl_precheck(url, verify)) return refused;
    request r;
    r.easy = curl_easy_init();
    if (!r.easy) return CURLM_OUT_OF_MEMORY;
    // Held on the heap so its address, handed to libcurl through the common options, stays fixed
    // when requests_ grows and moves its elements.
    r.context = std::make_unique<transfer_context>();
    r.context->reply = &reply;
    r.context->reply_limit = reply.size() + limits_.reply_limit;
    // Kept apart from the limit so perform_all can cut a failed reply back to exactly this size.
    r.reply_start = reply.size();
    // error_ is shared by every request of the batch, so it holds whatever text libcurl wrote
    // last.
    r.headers = curl_common_options(r.easy, verify, error_, nullptr, *r.context, url, limits_);
    if (body) {
        curl_easy_setopt(r.easy, CURLOPT_POST, 1L);
        curl_easy_setopt(r.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        // COPYPOSTFIELDS makes libcurl keep its own copy, so body need not outlive this call; the
        // size is set first so the copy takes exactly body->size() bytes, embedded zeros included.
        curl_easy_setopt(r.easy, CURLOPT_COPYPOSTFIELDS, body->c_str());
    }
    if (last) {
        log_info("last request!");
        // FORBID_REUSE closes the connection once this transfer ends, and the header below asks
        // the server to do the same.
        curl_easy_setopt(r.easy, CURLOPT_FORBID_REUSE, 1L);
        // The list from the common options is replaced, so the last request carries only the
        // Connection: close header.
        curl_slist_free_all(r.headers);
        r.headers = curl_slist_append(nullptr, "Connection: close");
        curl_easy_setopt(r.easy, CURLOPT_HTTPHEADER, r.headers);
    }
    requests_.push_back(std::move(r));
    return 0;
}

int curl_download_pipelined::perform_all()
{
    // One request at a time, in the order added: the connection of the first is kept
    // alive for the next, and the last one closes it.
    for (request& r : requests_) {
        // Attached only now rather than in add, so that one handle runs at a time and in the order
        // queued.
        CURLMcode code = curl_multi_add_handle(multi_, r.easy);
        if (code != CURLM_OK) {
            log_error("error adding url request: %s", curl_multi_strerror(code));
            return code;
        }
        int running = 0;
        // Drive loop: perform moves the transfer on, poll waits up to 1000 ms for activity, and
        // the loop ends once nothing is running or a call fails.
        code = curl_multi_perform(multi_, &running);
        while (code == CURLM_OK && running > 0) {
            code = curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
            if (code == CURLM_OK) code = curl_multi_perform(multi_, &running);
        }
        if (code != CURLM_OK) {
            log_error("error processing request (curl): (%d) %s", static_cast<int>(code), curl_multi_strerror(code));
            return code;
        }
        bool failed = false;
        int left = 0;
        // Drains every message; only a finished transfer with a nonzero result counts as a
        // failure, and it belongs to the current request because that is the only one attached.
        while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
            if (message->msg != CURLMSG_DONE || message->data.result == CURLE_OK) continue;
            // A reply cut short is not the server's answer.
            r.context->reply->resize(r.reply_start);
            log_error("CURL failed: %s\n", curl_easy_strerror(message->data.result));
            failed = true;
        }
        // Detached before the next request is attached; the connection stays in the multi handle's
        // pool for the next request to reuse.
        curl_multi_remove_handle(multi_, r.easy);
        // The rest would wait for the same dead server one after another; their replies
        // stay empty.
        if (failed) break;
    }
    // Reached after a full run and after a failed transfer alike; the batch is freed either way
    // and 0 is returned even when a transfer failed.
    release_requests();
    return 0;
}
