/*
 * Holds at most one key in memory behind a mutex. The first add() keeps it and later ones return
 * false, and set_unavailable() makes both load() and add() throw instead.
 */
#include "core/platform/memory_key_store.h"

std::optional<secret_key_t> memory_key_store::load()
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (unavailable_) throw key_store_error("the key store is unavailable");
    return key_;
}

bool memory_key_store::add(const secret_key_t& key)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (unavailable_) throw key_store_error("the key store is unavailable");
    if (key_) return false;
    key_ = key;
    ++adds_;
    return true;
}

void memory_key_store::set_unavailable(bool unavailable)
{
    std::lock_guard<std::mutex> guard(mutex_);
    unavailable_ = unavailable;
}

int memory_key_store::add_count() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return adds_;
}
