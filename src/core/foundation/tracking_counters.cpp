/*
 * Holds the process-wide counters, the table of their event keys and the two ways of reading the
 * whole array. Each counter is read or swapped on its own with relaxed ordering. A result is
 * therefore a set of per-counter values, not one instant across all 67.
 */
#include "core/foundation/tracking_counters.h"

// Value-initialised, so every counter starts at zero.
std::array<std::atomic<std::int64_t>, tracking_counter_count> tracking_counters{};

namespace {

// Indexed by tracking_counter: entry i must name enumerator i, because tracking_counter_key
// returns keys[i] as the key of counter i.
constexpr const char* keys[tracking_counter_count] = {
    "UserType", "StartupMode", "ForegroundTime", "BackgroundTime",
    "ContactsAddedViaEmail", "ContactsAddedViaPhone", "ContactsAddedViaPubkey", "ConnectedAddressBook",
    "TotalContacts", "ContactsInvited", "ContactsWithPhoto",
    "EmailContactsImportedOnboarding", "PhoneContactsImportedOnboarding",
    "EmailContactsSummonedOnboarding", "PhoneContactsSummonedOnboarding",
    "TotalSummonsEmail", "TotalSummonsPhone",
    "FriendsAtCheckin", "OnlineFriendsAtCheckin", "OnlineFriendsSinceLastCheckin",
    "TotalMessages", "TotalCalls", "TotalCallDuration", "CallFailures", "CallConnectFailures",
    "TotalRelayMessages", "SecondsSinceBorn", "SecondsSinceLastCheckin", "TimesLaunched",
    "BytesTx", "BytesRx", "DhtTx", "DhtRx",
    "OfflineEvent", "OnlineChangedEvent", "DhtBlobAnnounce", "DhtBlobCallback",
    "RtpTx", "RtpRx", "HttpTx", "HttpRx",
    "HltChlTx", "HltChlRx", "HltRqTx", "HltRqRx", "HltRspTx", "HltRspRx",
    "HltPldTx", "HltPldRx", "HltRstTx", "HltRstRx", "RelTx", "RelRx",
    "DhtPutTx", "DhtPutRx", "DhtGetTx", "DhtGetRx", "DhtGetPTx", "DhtGetpRx",
    "DhtFindTx", "DhtFindRx", "DhtPingTx", "DhtPingRx", "DhtRspTx", "DhtRspRx",
    "DhtIPutTx", "DhtIPutRx",
};

}  // namespace

const char* tracking_counter_key(std::size_t index)
{
    // An index out of range yields an empty string instead of reading past the table.
    return index < tracking_counter_count ? keys[index] : "";
}

tracking_values tracking_take_and_zero()
{
    tracking_values values;
    for (std::size_t i = 0; i < tracking_counter_count; ++i)
        values[i] = tracking_counters[i].exchange(0, std::memory_order_relaxed);
    return values;
}

tracking_values tracking_snapshot()
{
    tracking_values values;
    for (std::size_t i = 0; i < tracking_counter_count; ++i)
        values[i] = tracking_counters[i].load(std::memory_order_relaxed);
    return values;
}
