#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

// The core's usage counters: one process-wide array of 67 signed 64-bit counters, in the
// order they are kept on disk and named by their keys in the tracking event. Any thread
// may add; the statistics check-in takes the whole array and starts again from zero.
enum tracking_counter : std::size_t {
    UserType,
    StartupMode,
    ForegroundTime,
    BackgroundTime,
    ContactsAddedViaEmail,
    ContactsAddedViaPhone,
    ContactsAddedViaPubkey,
    ConnectedAddressBook,
    TotalContacts,
    ContactsInvited,
    ContactsWithPhoto,
    EmailContactsImportedOnboarding,
    PhoneContactsImportedOnboarding,
    EmailContactsSummonedOnboarding,
    PhoneContactsSummonedOnboarding,
    TotalSummonsEmail,
    TotalSummonsPhone,
    FriendsAtCheckin,
    OnlineFriendsAtCheckin,
    OnlineFriendsSinceLastCheckin,
    TotalMessages,
    TotalCalls,
    TotalCallDuration,
    CallFailures,
    CallConnectFailures,
    TotalRelayMessages,
    SecondsSinceBorn,
    SecondsSinceLastCheckin,
    TimesLaunched,
    BytesTx,
    BytesRx,
    DhtTx,
    DhtRx,
    OfflineEvent,
    OnlineChangedEvent,
    DhtBlobAnnounce,
    DhtBlobCallback,
    RtpTx,
    RtpRx,
    HttpTx,
    HttpRx,
    HltChlTx,
    HltChlRx,
    HltRqTx,
    HltRqRx,
    HltRspTx,
    HltRspRx,
    HltPldTx,
    HltPldRx,
    HltRstTx,
    HltRstRx,
    RelTx,
    RelRx,
    DhtPutTx,
    DhtPutRx,
    DhtGetTx,
    DhtGetRx,
    DhtGetPTx,
    DhtGetpRx,
    DhtFindTx,
    DhtFindRx,
    DhtPingTx,
    DhtPingRx,
    DhtRspTx,
    DhtRspRx,
    DhtIPutTx,
    DhtIPutRx,
    tracking_counter_count
};

static_assert(tracking_counter_count == 67);

using tracking_values = std::array<std::int64_t, tracking_counter_count>;

extern std::array<std::atomic<std::int64_t>, tracking_counter_count> tracking_counters;

// The key of a counter in the tracking event ("BytesTx" for BytesTx).
const char* tracking_counter_key(std::size_t index);

inline void tracking_add(tracking_counter counter, std::int64_t amount)
{
    tracking_counters[counter].fetch_add(amount, std::memory_order_relaxed);
}

// Bytes of one datagram as the counters count them: its length plus the IP and UDP headers.
inline std::int64_t tracking_datagram_bytes(std::size_t length)
{
    return static_cast<std::int64_t>(length) + 28;
}

// The current values, each counter set back to zero in the same step, so that nothing
// added meanwhile is lost.
tracking_values tracking_take_and_zero();
// The current values, left in place.
tracking_values tracking_snapshot();
