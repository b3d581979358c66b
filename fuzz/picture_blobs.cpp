// The object store's replies to a picture upload, and sealed picture blobs as they lie in
// the disk cache (anyone who can write the cache folder, or a store that served a bad blob
// once, can place one). The first byte picks the reader; for a blob it also shifts the
// picture size the message announced. Opening must succeed only for the bytes we sealed.
#include <fuzzer/FuzzedDataProvider.h>

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/bencoding/benc_entity.h"
#include "core/foundation/configuration_directory.h"
#include "core/server/curl_download.h"
#include "core/server/picture_cache.h"
#include "core/server/picture_client.h"
#include "core/server/picture_identifier.h"
#include "core/server/picture_seal.h"
#include "fuzz_support.h"
#include "scripted_http.h"

namespace {

const std::string identifier = "picture-1.jpg";
// The key of the seeds' blob: the fuzzer starts from a blob that opens.
const std::string key_text(64, 'a');

void require(bool condition)
{
    if (!condition) std::abort();
}

const image_cache& cache()
{
    static const image_cache c = [] {
        const std::string folder = tavlo::fuzz::private_configuration_directory() + "images/";
        std::filesystem::create_directories(folder);
        return image_cache(folder, image_cache_limit);
    }();
    return c;
}

void upload_reply(const std::uint8_t* data, std::size_t size)
{
    const std::string reply(reinterpret_cast<const char*>(data), size);
    const std::string parsed = parse_upload_reply(reply);
    require(parsed.empty() || is_valid_picture_identifier(parsed));

    FuzzedDataProvider input(data, size);
    tavlo::fuzz::scripted_http http(input);
    std::string key;
    std::string id = "untouched";
    const unsigned char picture[3] = {1, 2, 3};
    const int result = upload_picture(http, "http://127.0.0.1:9/upload", picture, sizeof picture, key, id);
    require(is_picture_key_text(key));
    if (result == 0) require(is_valid_picture_identifier(id));
    if (result == 7) require(id.empty());
}

void cached_blob(std::uint8_t shift, const std::uint8_t* data, std::size_t size)
{
    // An empty blob is no cache entry: the fetch would go to the network.
    if (size == 0) return;
    tavlo::fuzz::put_file(cache().folder() + identifier, std::string_view(reinterpret_cast<const char*>(data), size));
    const std::size_t announced = size >= 16 ? size - 16 + (shift % 3) - 1 : shift % 4;
    std::vector<unsigned char> buffer(announced + 1);
    static curl_download http;  // never used: the blob is in the cache
    const int result = fetch_picture(http, cache(), "http://127.0.0.1:9/", key_text, identifier, buffer.data(), announced);
    require(result == 0 || result == 6 || result == -1);
    if (result == 0) require(announced + 16 == size);
}

void write_seeds()
{
    // As the object store answers an upload.
    BencodedDict reply;
    reply.insert_string("id", identifier);
    tavlo::fuzz::write_seed("upload_reply", std::string(1, '\0') + tavlo::fuzz::bencode(reply));

    // A blob sealed under the key the fetch uses, checked to open before it is kept.
    const std::string picture = "\xff\xd8\xff\xe0 a small picture";
    std::string sealed(picture.size() + crypto_secretbox_MACBYTES, '\0');
    unsigned char key[crypto_secretbox_KEYBYTES];
    std::memset(key, 0xaa, sizeof key);
    const unsigned char nonce[crypto_secretbox_NONCEBYTES] = {};
    crypto_secretbox_easy(reinterpret_cast<unsigned char*>(sealed.data()),
                          reinterpret_cast<const unsigned char*>(picture.data()), picture.size(), nonce, key);
    std::vector<unsigned char> opened(picture.size());
    require(open_image(key_text, sealed.data(), sealed.size(), opened.data(), opened.size()) == 0);
    tavlo::fuzz::write_seed("sealed_blob", std::string(1, '\x03') + sealed);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tavlo::fuzz::private_configuration_directory();
    tavlo::fuzz::write_seeds_if_asked(write_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1 || size > 4096) return 0;
    if (data[0] & 1) cached_blob(data[0] >> 1, data + 1, size - 1);
    else upload_reply(data + 1, size - 1);
    return 0;
}
