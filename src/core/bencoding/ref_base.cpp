/*
 * The count is changed by single seq_cst read-modify-write operations, so concurrent add_ref and
 * release calls never lose an update.
 */
#include "core/bencoding/ref_base.h"

RefBase::~RefBase() = default;

int32_t RefBase::add_ref()
{
    return ref_count_.fetch_add(1, std::memory_order_seq_cst) + 1;
}

int32_t RefBase::release()
{
    const int32_t count = ref_count_.fetch_sub(1, std::memory_order_seq_cst) - 1;
    if (count == 0)
        delete this;
    return count;
}
