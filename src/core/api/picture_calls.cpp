/*
 * Wraps picture upload, fetch and cache access behind the core interface so that no std::exception
 * escapes. Each call logs a caught exception and returns communicator_failed, or an empty string,
 * instead. Upload and fetch each build their own curl_download for the call, and they read their
 * server addresses from the current core configuration each time they run.
 */
#include "core/api/libcommunicator.h"

#include "core/api/libcommunicator.h"
#include "core/foundation/core_config.h"
#include "core/foundation/log.h"
#include "core/server/curl_download.h"
#include "core/server/picture_cache.h"
#include "core/server/picture_client.h"

#include <exception>

int communicator_upload_image(const std::uint8_t* data, std::size_t length, std::string& key_out,
                              std::string& identifier_out)
{
    try {
        curl_download http;
        // The upload address is the registration URL with "upload" appended directly; no separator
        // is added here.
        return upload_picture(http, current_core_config().registration_url + "upload", data, length, key_out,
                              identifier_out);
    } catch (const std::exception& e) {
        log_error("picture upload error: %s", e.what());
    }
    return communicator_failed;
}

int communicator_get_image(const std::string& key, const std::string& identifier, std::uint8_t* buffer,
                           std::size_t length)
{
    try {
        curl_download http;
        // The shared image cache is passed in so fetch_picture can both consult it and fill it for
        // later calls.
        return fetch_picture(http, image_cache(), current_core_config().picture_store_url, key, identifier, buffer,
                             length);
    } catch (const std::exception& e) {
        log_error("picture fetch error: %s", e.what());
    }
    return communicator_failed;
}

std::string communicator_image_cache_get(const std::string& identifier)
{
    try {
        return image_cache().get(identifier);
    } catch (const std::exception& e) {
        log_error("Exception while fetching image from cache: %s", e.what());
    }
    // An empty string is also what a cache miss returns, so callers cannot tell a caught failure
    // from an uncached identifier.
    return {};
}

void communicator_image_cache_put(const std::string& identifier, const std::uint8_t* data, std::size_t length)
{
    try {
        // A null pointer with a nonzero length is dropped without logging, while a null pointer
        // with length 0 still reaches put.
        if (!data && length > 0) return;
        image_cache().put(identifier, data, length);
    } catch (const std::exception& e) {
        log_error("Exception while caching image: %s", e.what());
    }
}
