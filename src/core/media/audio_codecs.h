#pragma once

#include "core/media/codec.h"

namespace media {

class codec_registry;

// Settings of the audio codecs. Only the iLBC mode is checked, and no codec reads any of
// it: the values stay for callers that hand a configuration through.
struct audio_codec_config {
    struct {
        unsigned quality = 8;
        unsigned complexity = 2;
    } speex;
    struct {
        unsigned mode = 30;
    } ilbc;
};

// Registers the codecs of a call with the registry: Opus first (payload type 19, 16000 Hz),
// then G.711 (PCMU 0, PCMA 8), nothing else. The Opus factory exists once per process, so a
// second registry made while the first holds it gets only G.711. invalid_argument without a
// registry or with an iLBC mode other than 20 or 30.
status register_audio_codecs(codec_registry* registry, const audio_codec_config* config = nullptr);

}  // namespace media
