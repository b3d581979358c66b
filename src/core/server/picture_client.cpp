/*
 * Moves sealed pictures between the client and an object store over HTTP. Upload seals the picture
 * under a fresh key and reads the store's identifier from the reply. Fetch checks key, identifier
 * and size, tries the disk cache, downloads on a miss, caches only a complete 200 reply, and opens
 * the bytes into the caller's buffer.
 */
#include "core/server/picture_client.h"

#include "core/bencoding/benc_entity.h"
#include "core/foundation/log.h"
#include "core/server/curl_download.h"
#include "core/server/picture_cache.h"
#include "core/server/picture_identifier.h"
#include "core/server/picture_seal.h"

namespace {

// 6 is also what open_image returns for a bad key or a size mismatch, so fetch_picture reports
// both alike.
constexpr int picture_invalid_argument = 6;
constexpr int picture_reply_failure = 7;
constexpr long http_ok = 200;

}  // namespace

std::string parse_upload_reply(const std::string& reply)
{
    BencodedDict dict;
    if (reply.empty() || !BencEntity::parse(reply.data(), dict, reply.data() + reply.size())) return {};
    if (dict.type != BencEntity::kDict) return {};
    const BencEntity* id = dict.get("id");
    // Only a string id is accepted; an id of any other type ends here with an empty result.
    if (!id || id->type != BencEntity::kString) return {};
    std::string identifier = dict.get_std_string("id");
    if (!is_valid_picture_identifier(identifier)) {
        log_error("upload reply with a malformed picture identifier");
        return {};
    }
    return identifier;
}

int upload_picture(curl_download_i& http, const std::string& upload_url, const void* data, std::size_t length,
                   std::string& key_out, std::string& identifier_out)
{
    if (length > picture_max_bytes || (!data && length > 0)) {
        log_error("refusing to upload a picture of %zu bytes", length);
        return picture_invalid_argument;
    }
    // The key is made and written to key_out before anything is sent, so key_out is set even when
    // the upload fails.
    const std::string sealed = seal_image(data, length, key_out);
    std::string reply;
    const int result = http.post_form(upload_url, sealed.data(), sealed.size(), reply, false);
    if (result != 0) return result;
    identifier_out = parse_upload_reply(reply);
    if (identifier_out.empty()) {
        log_error("upload reply without a picture identifier");
        return picture_reply_failure;
    }
    return 0;
}

int fetch_picture(curl_download& http, const image_cache& cache, const std::string& store_url,
                  const std::string& key_text, const std::string& identifier, void* buffer,
                  std::size_t buffer_length)
{
    if (buffer_length > picture_max_bytes || (!buffer && buffer_length > 0)) {
        log_error("refusing to fetch a picture of %zu bytes", buffer_length);
        return picture_invalid_argument;
    }
    if (!is_valid_picture_identifier(identifier)) {
        log_error("refusing to fetch a picture with a malformed identifier");
        return picture_invalid_argument;
    }
    // A key that can never open the picture is not worth a download.
    if (!is_picture_key_text(key_text)) return picture_invalid_argument;

    // Example: a 5000-byte buffer expects 5016 sealed bytes; bytes of any other length, cached or
    // downloaded, make open_image return 6.
    const std::size_t sealed_size = buffer_length + sealed_picture_overhead;
    // Only whole pictures are cached, so a cached file of another size means the size we
    // were given is wrong; opening answers that.
    std::string sealed = cache.get(identifier);
    if (sealed.empty()) {
        // The download stops past the expected size, so an oversized reply costs no more than one
        // sealed picture.
        http.set_reply_limit(sealed_size);
        const int result = http.get(store_url + percent_encode_segment(identifier), sealed, true);
        if (result != 0) return result;
        if (http.last_status() == http_ok && sealed.size() == sealed_size) {
            cache.put(identifier, sealed.data(), sealed.size());
        } else {
            // An error page or a cut picture must not stand in for the picture later.
            log_error("picture %s not cached: status %ld with %zu bytes", identifier.c_str(), http.last_status(),
                      sealed.size());
        }
    }
    // Cached and downloaded bytes are authenticated alike here; a wrong key or altered bytes give
    // -1.
    return open_image(key_text, sealed.data(), sealed.size(), buffer, buffer_length);
}
