#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "core/media/codec.h"

namespace media {

// The codecs a media endpoint can use: factories in the order they were registered, and
// the codecs each offers, in that order (what an SDP offer lists). Safe to use from several
// threads. Destroying the registry destroys every factory still registered, so codecs it
// handed out must be released before it goes.
class codec_registry {
public:
    codec_registry() = default;
    ~codec_registry();
    codec_registry(const codec_registry&) = delete;
    codec_registry& operator=(const codec_registry&) = delete;

    // Adds the factory and the codecs it enumerates; invalid_operation when it is already here.
    status register_factory(codec_factory& factory);
    // The same for a factory the registry keeps and deletes when it goes.
    status register_factory(std::unique_ptr<codec_factory> factory);
    // Forgets the factory and its codecs (without destroying it); invalid_argument when absent.
    status unregister_factory(codec_factory& factory);

    // Every codec offered, in registration order.
    std::vector<codec_info> codecs() const;
    // The first codec with that payload type.
    std::optional<codec_info> find(std::uint8_t payload_type) const;
    // The first codec of that encoding name (without regard to case) and clock rate, with
    // any channel count when channel_count is 0.
    std::optional<codec_info> find(std::string_view encoding_name, std::uint32_t clock_rate,
                                   std::uint8_t channel_count = 0) const;

    // The default parameters of a codec, from the factory that offers it.
    status default_param(const codec_info& info, codec_param& param) const;
    // A codec from the first factory that accepts the information (test_alloc).
    status alloc_codec(const codec_info& info, codec*& made);
    status dealloc_codec(codec* done);

private:
    struct entry {
        codec_factory* factory;
        codec_info info;
    };
    codec_factory* factory_for(const codec_info& info) const;

    mutable std::mutex mutex_;
    std::vector<codec_factory*> factories_;
    std::vector<entry> codecs_;
    std::vector<std::unique_ptr<codec_factory>> owned_;
};

}  // namespace media
