/*
 * Keeps the registered factories and the codecs each enumerated, all behind one mutex, and answers
 * lookups by payload type or by name and clock rate. The owning form of register_factory also
 * keeps the factory in owned_. Allocation goes to the first factory whose test_alloc accepts the
 * codec, while release goes straight to the factory the codec names. The destructor calls destroy
 * in reverse registration order and only then deletes the owned factories.
 */
#include "core/media/codec_registry.h"

#include <strings.h>

#include <algorithm>

namespace media {

namespace {

bool same_name(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// An SDP offer lists at most a few dozen codecs; no factory here offers more.
constexpr std::size_t max_codecs_per_factory = 32;

}  // namespace

codec_registry::~codec_registry()
{
    // A factory's destroy unregisters it from here, so work on a copy of the list.
    std::vector<codec_factory*> factories;
    {
        std::lock_guard lock(mutex_);
        factories = factories_;
    }
    // The lock is not held during this loop, so a factory's destroy can lock mutex_ to unregister
    // itself.
    for (auto it = factories.rbegin(); it != factories.rend(); ++it) (*it)->destroy();
    std::lock_guard lock(mutex_);
    factories_.clear();
    codecs_.clear();
    // Owned factories are deleted last, after their destroy has run.
    owned_.clear();
}

status codec_registry::register_factory(std::unique_ptr<codec_factory> factory)
{
    if (!factory) return status::invalid_argument;
    // On failure the unique_ptr still owns the factory and deletes it on return.
    const status result = register_factory(*factory);
    if (result == status::success) {
        std::lock_guard lock(mutex_);
        owned_.push_back(std::move(factory));
    }
    return result;
}

status codec_registry::register_factory(codec_factory& factory)
{
    // enum_codecs runs before the lock is taken, into a stack array of 32 entries; count comes
    // back as the number filled.
    std::size_t count = max_codecs_per_factory;
    codec_info offered[max_codecs_per_factory];
    const status listed = factory.enum_codecs(count, offered);
    if (listed != status::success) return listed;
    std::lock_guard lock(mutex_);
    // Duplicates are found by address only after enumeration, so a repeated registration still
    // enumerates before it is refused.
    if (std::find(factories_.begin(), factories_.end(), &factory) != factories_.end()) {
        return status::invalid_operation;
    }
    factories_.push_back(&factory);
    for (std::size_t i = 0; i < count; ++i) codecs_.push_back({&factory, offered[i]});
    return status::success;
}

status codec_registry::unregister_factory(codec_factory& factory)
{
    std::lock_guard lock(mutex_);
    const auto it = std::find(factories_.begin(), factories_.end(), &factory);
    if (it == factories_.end()) return status::invalid_argument;
    factories_.erase(it);
    // owned_ is left alone: an owned factory unregistered here lives on until the registry is
    // destroyed.
    std::erase_if(codecs_, [&](const entry& e) { return e.factory == &factory; });
    return status::success;
}

std::vector<codec_info> codec_registry::codecs() const
{
    std::lock_guard lock(mutex_);
    std::vector<codec_info> infos;
    infos.reserve(codecs_.size());
    for (const entry& e : codecs_) infos.push_back(e.info);
    return infos;
}

std::optional<codec_info> codec_registry::find(std::uint8_t payload_type) const
{
    std::lock_guard lock(mutex_);
    for (const entry& e : codecs_) {
        if (e.info.payload_type == payload_type) return e.info;
    }
    return std::nullopt;
}

std::optional<codec_info> codec_registry::find(std::string_view encoding_name, std::uint32_t clock_rate,
                                               std::uint8_t channel_count) const
{
    std::lock_guard lock(mutex_);
    for (const entry& e : codecs_) {
        // Example: with an entry named PCMU at 8000 Hz mono, find("pcmu", 8000) matches it, and
        // find("PCMU", 8000, 2) does not.
        if (same_name(e.info.encoding_name, encoding_name) && e.info.clock_rate == clock_rate &&
            (channel_count == 0 || e.info.channel_count == channel_count)) {
            return e.info;
        }
    }
    return std::nullopt;
}

codec_factory* codec_registry::factory_for(const codec_info& info) const
{
    // Both callers hold mutex_, so test_alloc runs under it and must not call back into the
    // registry, whose std::mutex is not recursive.
    for (codec_factory* factory : factories_) {
        if (factory->test_alloc(info) == status::success) return factory;
    }
    return nullptr;
}

status codec_registry::default_param(const codec_info& info, codec_param& param) const
{
    std::lock_guard lock(mutex_);
    codec_factory* factory = factory_for(info);
    if (!factory) return status::codec_unsupported;
    return factory->default_attr(info, param);
}

status codec_registry::alloc_codec(const codec_info& info, codec*& made)
{
    made = nullptr;
    std::lock_guard lock(mutex_);
    codec_factory* factory = factory_for(info);
    if (!factory) return status::codec_unsupported;
    return factory->alloc_codec(info, made);
}

status codec_registry::dealloc_codec(codec* done)
{
    if (!done) return status::invalid_argument;
    // No lock and no registry lookup: the codec's own factory releases it, even one that has since
    // been unregistered.
    return done->factory().dealloc_codec(done);
}

}  // namespace media
