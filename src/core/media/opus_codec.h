#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/media/codec.h"

// The Opus factory and codec: libopus behind the codec interface. One factory per process;
// its operations are the functions below, which the factory and codec objects call.

namespace media {

class codec_registry;

inline constexpr std::uint8_t opus_payload_type = 19;

// Registers the process's Opus factory with the registry once; later calls succeed and do
// nothing until opus_factory_deinit.
status opus_factory_init(codec_registry* endpoint);
// Unregisters the factory from its registry (the registry's destruction does this too).
status opus_factory_deinit();
// The clock rate the factory offers and opens codecs at by default (16000).
void opus_set_default_clock_rate(std::uint32_t rate);

codec_factory& opus_factory_instance();

status opus_test_alloc(codec_factory& factory, const codec_info& info);
status opus_default_attr(codec_factory& factory, const codec_info& info, codec_param& param);
status opus_enum_codecs(codec_factory& factory, std::size_t& count, codec_info* codecs);
status opus_alloc_codec(codec_factory& factory, const codec_info& info, codec*& made);
status opus_dealloc_codec(codec_factory& factory, codec* done);

status opus_codec_init(codec& instance);
status opus_codec_open(codec& instance, const codec_param& param);
status opus_codec_close(codec& instance);
status opus_codec_modify(codec& instance, const codec_param& param);
status opus_codec_parse(codec& instance, std::span<const std::uint8_t> packet, std::uint32_t rtp_timestamp,
                        std::size_t& frame_count, frame* frames);
status opus_codec_encode(codec& instance, const frame& pcm, std::span<std::uint8_t> out, frame& encoded);
status opus_codec_decode(codec& instance, const frame& input, std::span<std::uint8_t> out, frame& pcm);
status opus_codec_recover(codec& instance, std::span<std::uint8_t> out, frame& pcm);

status opus_error_to_status(int opus_error);

// What an opened Opus codec's encoder is set to, read back from libopus.
struct opus_encoder_settings {
    int bitrate = 0;
    int max_bandwidth = 0;  // OPUS_BANDWIDTH_*
    int inband_fec = 0;
    int dtx = 0;
    int complexity = 0;
    int signal = 0;  // OPUS_SIGNAL_*
};
// For an opened Opus codec; invalid_operation otherwise.
status opus_codec_encoder_settings(codec& instance, opus_encoder_settings& settings);
// How many times the codec has run its decoder on a packet since it was opened.
std::size_t opus_codec_decoder_runs(codec& instance);

}  // namespace media
