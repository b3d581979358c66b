#pragma once

#include <string>
#include <string_view>

// Picture identifiers come from the object store's upload replies and from peers'
// messages, and each names a file of the picture cache and the last part of a URL. Only
// 1 to 128 of [A-Za-z0-9._-] are accepted, never starting with a dot and never holding
// "..", so that no identifier can reach outside the cache folder or hide among its own
// work files (which start with a dot).

inline constexpr std::size_t picture_identifier_max_length = 128;

bool is_valid_picture_identifier(std::string_view identifier);

// The text as one URL path segment: every byte outside the unreserved set as %XX.
std::string percent_encode_segment(std::string_view text);
