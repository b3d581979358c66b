#include "core/server/curl_common.h"

#include "core/foundation/core_config.h"
#include "core/foundation/log.h"
#include "core/foundation/tracking_counters.h"

#include <strings.h>

#include <mutex>

namespace {

std::size_t write_reply(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& context = *static_cast<transfer_context*>(user);
    const std::size_t n = size * count;
    if (context.reply->size() + n > context.reply_limit) {
        context.reply_overflowed = true;
        return 0;  // makes libcurl end the exchange with CURLE_WRITE_ERROR
    }
    context.reply->append(data, n);
    return n;
}

// Schemes are case-insensitive; "HTTPS://" must meet the same checks as "https://".
bool is_https(const std::string& url)
{
    return url.size() >= 8 && strncasecmp(url.c_str(), "https://", 8) == 0;
}

}  // namespace

void curl_global_once()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

int curl_precheck(const std::string& url, bool verify)
{
    if (verify && !is_https(url)) {
        log_error("refusing a request that is not https");
        return CURLE_UNSUPPORTED_PROTOCOL;
    }
    return CURLE_OK;
}

curl_slist* curl_common_options(CURL* easy, bool verify, char* error_buffer, curl_mime* form,
                                transfer_context& context, const std::string& url,
                                const transfer_limits& limits)
{
    curl_slist* headers = nullptr;
    if (form) {
        curl_easy_setopt(easy, CURLOPT_MIMEPOST, form);
    } else {
        headers = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    }
    error_buffer[0] = '\0';
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_reply);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &context);
    curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, curl_byte_counter);
    curl_easy_setopt(easy, CURLOPT_DEBUGDATA, &context);
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, verify ? "https" : "http,https");

    // Trust the configured CAs when there are any, else the system's store; never an
    // unverified peer.
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string pem = current_core_config().ca_certificates_pem;
    // The reset handle holds libcurl's defaults, which name the system's bundle and directory.
    if (!pem.empty()) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
        curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
        curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    }

    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, limits.connect_timeout_ms);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, limits.low_speed_seconds);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, limits.overall_timeout_ms);

    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    context.reply_overflowed = false;
    return headers;
}

int curl_byte_counter(CURL*, curl_infotype type, char*, std::size_t size, void*)
{
    // Over TLS, libcurl reports the plain bytes once and, as SSL data, only the TLS
    // messages of its own (handshake, alerts): adding both counts each byte once.
    switch (type) {
    case CURLINFO_HEADER_IN:
    case CURLINFO_DATA_IN:
    case CURLINFO_SSL_DATA_IN:
        tracking_add(HttpRx, static_cast<std::int64_t>(size));
        break;
    case CURLINFO_HEADER_OUT:
    case CURLINFO_DATA_OUT:
    case CURLINFO_SSL_DATA_OUT:
        tracking_add(HttpTx, static_cast<std::int64_t>(size));
        break;
    default:
        break;
    }
    return 0;
}
