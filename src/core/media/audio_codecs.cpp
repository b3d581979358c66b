/*
 * Checks the arguments, then registers Opus and then G.711 with the given registry.
 */
#include "core/media/audio_codecs.h"

#include "core/media/codec_registry.h"
#include "core/media/g711_codec.h"
#include "core/media/opus_codec.h"

namespace media {

status register_audio_codecs(codec_registry* registry, const audio_codec_config* config)
{
    if (!registry) return status::invalid_argument;
    // A null config skips the check.
    if (config && config->ilbc.mode != 20 && config->ilbc.mode != 30) return status::invalid_argument;
    const status opus = opus_factory_init(registry);
    // An Opus failure returns before G.711 is registered.
    if (opus != status::success) return opus;
    return g711_factory_init(registry);
}

}  // namespace media
