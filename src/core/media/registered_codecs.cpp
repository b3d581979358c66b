#include "core/media/registered_codecs.h"

namespace media {

std::unique_ptr<stream_codec> registered_stream_codecs(const stream_format&)
{
    return nullptr;
}

}  // namespace media
