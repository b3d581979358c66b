/*
 * Runs blocking HTTP exchanges over one libcurl easy handle that is reused from one call to the
 * next. Each public call goes through prepare, which refuses bad URLs, resets the handle's
 * options, points the shared transfer context at the caller's reply and applies the common
 * options. The call then adds its own method options and hands over to perform. The reply limit is
 * counted from the reply's size at prepare time, so text the caller's string already holds does
 * not use up the allowance. Header lists returned by the common options are collected and freed
 * only in the destructor, together with the handle.
 */
#include "core/server/curl_download.h"

#include "core/foundation/log.h"

#include <algorithm>

// Delegates to the limits-taking constructor with the process's current transfer limits.
curl_download::curl_download() : curl_download(current_transfer_limits()) {}

curl_download::curl_download(const transfer_limits& limits) : limits_(limits)
{
    curl_global_once();
    // A null handle does not stop construction; prepare and post_form turn it into
    // CURLE_FAILED_INIT on each call instead.
    easy_ = curl_easy_init();
    // Starts the error buffer as an empty C string before libcurl has written anything into it.
    error_[0] = '\0';
}

curl_download::~curl_download()
{
    // Each list came from curl_common_options during a prepare; freeing them only here keeps every
    // one valid for as long as the handle exists.
    for (curl_slist* list : header_lists_) curl_slist_free_all(list);
    if (easy_) curl_easy_cleanup(easy_);
}

int curl_download::prepare(const std::string& url, std::string& reply, bool verify, curl_mime* form)
{
    // Cleared first, so an exchange refused before anything is sent reports status 0.
    last_status_ = 0;
    if (!easy_) return CURLE_FAILED_INIT;
    if (const int refused = curl_precheck(url, verify)) return refused;
    // Options of the previous exchange must not leak into this one; the connection stays.
    curl_easy_reset(easy_);
    context_.reply = &reply;
    // Worked example: with a reply already holding 100 bytes and a reply_limit of 1000, this
    // exchange may grow the reply to 1100 bytes in total.
    context_.reply_limit = reply.size() + limits_.reply_limit;
    // Only a form-less exchange gets a header list back; it is stored so the destructor can free
    // it.
    if (curl_slist* headers = curl_common_options(easy_, verify, error_, form, context_, url, limits_)) {
        header_lists_.push_back(headers);
    }
    return CURLE_OK;
}

int curl_download::perform(std::string& reply)
{
    // Marks where this exchange's bytes begin, so a failure can cut off exactly them and leave
    // what the caller had before.
    const std::size_t before = reply.size();
    const CURLcode result = curl_easy_perform(easy_);
    // Read even after a failure; it stays 0 when no response arrived.
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &last_status_);
    if (result != CURLE_OK) {
        // The flag set through the context tells a refusal for size apart from other failures, so
        // the log can name the limit.
        if (context_.reply_overflowed) {
            log_error("CURL failed: reply larger than %zu bytes", limits_.reply_limit);
        } else {
            log_error("CURL failed: %s\n", curl_easy_strerror(result));
        }
        // A reply cut short is not the server's answer.
        reply.resize(before);
    }
    return result;
}

int curl_download::post(const std::string& url, const char* data, std::size_t length, std::string& reply, bool verify,
                        int timeout_seconds)
{
    if (const int refused = prepare(url, reply, verify, nullptr)) return refused;
    if (timeout_seconds > 0) {
        // Worked example: timeout_seconds 30 gives 30000 ms, but with an overall_timeout_ms of
        // 20000 the smaller 20000 is used; the cast to long comes before the multiplication.
        curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS,
                         std::min<long>(limits_.overall_timeout_ms, static_cast<long>(timeout_seconds) * 1000));
    }
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
    // With length 0 an empty literal is passed instead of data, so libcurl is never handed a
    // possibly null pointer when nothing is to be sent.
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, length ? data : "");
    return perform(reply);
}

int curl_download::post_form(const std::string& url, const char* data, std::size_t length, std::string& reply,
                             bool verify)
{
    // Checked before the form is built, because curl_mime_init needs the handle and prepare would
    // only check it afterwards.
    if (!easy_) return CURLE_FAILED_INIT;
    curl_mime* form = curl_mime_init(easy_);
    curl_mimepart* part = curl_mime_addpart(form);
    curl_mime_name(part, "name");
    curl_mime_filename(part, "data");
    curl_mime_data(part, length ? data : "", length);
    // The form is built before prepare because the common options take it; on a refusal the form
    // is still freed below.
    int result = prepare(url, reply, verify, form);
    if (result == CURLE_OK) result = perform(reply);
    // The handle keeps a pointer to the form until its next reset.
    curl_easy_setopt(easy_, CURLOPT_MIMEPOST, nullptr);
    // Freed on every path, after the handle has been told to drop it.
    curl_mime_free(form);
    return result;
}

int curl_download::get(const std::string& url, std::string& reply, bool verify)
{
    if (const int refused = prepare(url, reply, verify, nullptr)) return refused;
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    return perform(reply);
}
