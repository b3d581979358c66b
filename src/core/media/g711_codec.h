#pragma once

#include <cstdint>
#include <memory>

#include "core/media/codec.h"

// G.711 at 8000 Hz, one channel: PCMU (mu-law, payload type 0) and PCMA (A-law, 8).

namespace media {

class codec_registry;

inline constexpr std::uint8_t pcmu_payload_type = 0;
inline constexpr std::uint8_t pcma_payload_type = 8;

// A factory offering PCMU, then PCMA. Each registry gets its own.
std::unique_ptr<codec_factory> make_g711_factory();
// Registers a new G.711 factory with the registry, which keeps it.
status g711_factory_init(codec_registry* endpoint);

std::uint8_t linear_to_ulaw(std::int16_t sample);
std::int16_t ulaw_to_linear(std::uint8_t code);
std::uint8_t linear_to_alaw(std::int16_t sample);
std::int16_t alaw_to_linear(std::uint8_t code);

}  // namespace media
