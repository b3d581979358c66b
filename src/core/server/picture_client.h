#pragma once

#include <cstddef>
#include <string>

class curl_download;
class curl_download_i;
class image_cache;

// Pictures travel outside the chat: the sender uploads the sealed bytes and the object
// store answers with an identifier; the receiver fetches them by that identifier through
// the disk cache and opens them with the key carried in the message.

// The identifier of a bencoded upload reply ({"id": <bytes>}), or "" when the reply is
// not such a dictionary or the identifier is malformed.
std::string parse_upload_reply(const std::string& reply);

// Seals the picture (key_out receives its key) and posts it as a form to upload_url.
// 0 uploaded (identifier_out set); 6 a picture larger than picture_max_bytes (nothing
// sent); 7 a reply without a well-formed identifier (identifier_out emptied); else the
// libcurl code of the transfer (identifier_out untouched).
int upload_picture(curl_download_i& http, const std::string& upload_url, const void* data, std::size_t length,
                   std::string& key_out, std::string& identifier_out);

// Opens the picture into the buffer, whose length is the picture's size, taking the
// sealed bytes from the cache or else from store_url followed by the identifier. Only a
// 200 reply of exactly the sealed size is cached, and the download stops beyond it.
// 0 opened; 6 a malformed key or identifier, a size over picture_max_bytes, or a reply
// of another size; -1 bytes that do not open with the key; else the libcurl code.
int fetch_picture(curl_download& http, const image_cache& cache, const std::string& store_url,
                  const std::string& key_text, const std::string& identifier, void* buffer,
                  std::size_t buffer_length);
