#pragma once

#include "core/media/stream_codec.h"

namespace media {

// The codec a stream uses for a negotiated format, from the media layer's own registration;
// nullptr for a format it does not know.
std::unique_ptr<stream_codec> registered_stream_codecs(const stream_format& format);

}  // namespace media
