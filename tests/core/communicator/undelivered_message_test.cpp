/*
 * Tests undelivered_message, a queued SIP MESSAGE waiting for delivery. Building one from a packet
 * copies its CSeq and Call-ID and starts its timing. seal_for_dht draws a nonce once, and the DHT
 * target is the SHA-1 of the stored value. Size limits decide whether a message may go through the
 * DHT at all, and purge_undelivered drops entries past a fourteen-day lifetime. Sealed values are
 * opened with the contact's secret key and read back with offline_item_read, so the packet and
 * link can be checked.
 */
#include "core/communicator/undelivered_message.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/communicator/dht_blob.h"
#include "core/communicator/offline_item.h"
#include "core/communicator/sip_packet.h"
#include "core/foundation/key_handle.h"
#include "core/transport/halite_crypto.h"
#include "core/transport/random_source.h"

namespace {

// 24 × 3600 × 10^9 = 86,400,000,000,000; the LL literals keep the product in 64-bit arithmetic.
constexpr record_time day_ns = 24LL * 3600 * 1000000000LL;

struct key_pair {
    key_pair()
    {
        unsigned char pk[32], sk[32];
        // A box key pair has a 32-byte public and a 32-byte secret key, matching the arrays.
        crypto_box_keypair(pk, sk);
        public_key = public_key_t::from_bytes(static_cast<const void*>(pk));
        secret_key = secret_key_t::from_bytes(static_cast<const void*>(sk));
        // The secret now lives in secret_key_t, so the stack copy is wiped.
        sodium_memzero(sk, sizeof sk);
    }
    public_key_t public_key;
    secret_key_t secret_key;
};

std::shared_ptr<sip::packet> message(const std::string& call_id, const std::string& body)
{
    // Content-Length is the exact body size, so the parser takes the whole body and nothing more.
    const std::string text = "MESSAGE sip:bob@127.0.0.1 SIP/2.0\r\nCall-ID: " + call_id +
                             "\r\nCSeq: 12 MESSAGE\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                             body;
    return std::make_shared<sip::packet>(text.data(), text.size(), true);
}

// Hands out the same bytes every time, as a broken generator would not but a test wants.
class fixed_random final : public random_source {
public:
    explicit fixed_random(unsigned char value) : value_(value) {}
    // Every byte gets the same value, and each call is counted, so a test can prove how often a
    // nonce was drawn.
    void fill(unsigned char* out, std::size_t length) override
    {
        std::memset(out, value_, length);
        ++calls;
    }
    int calls = 0;

private:
    unsigned char value_;
};

TEST(undelivered_message_test, takes_its_identity_from_the_packet)
{
    // The time given goes into both first_sent and last_sent, while last_put starts at time_never,
    // target and link start zeroed, and no nonce exists yet.
    const undelivered_message m(message("0012@host", "hi"), 5000, 1);
    EXPECT_EQ("12 MESSAGE", m.cseq);
    EXPECT_EQ("0012@host", m.call_id);
    EXPECT_EQ(5000, m.first_sent);
    EXPECT_EQ(5000, m.last_sent);
    EXPECT_EQ(time_never, m.last_put);
    EXPECT_EQ(1, m.attempts);
    EXPECT_EQ(sha1_hash{}, m.target);
    EXPECT_EQ(sha1_hash{}, m.link);
    EXPECT_FALSE(m.has_nonce());
}

TEST(undelivered_message_test, sealing_keeps_its_nonce_and_target)
{
    const key_pair us, contact;
    undelivered_message m(message("a", "hello"), 0, 1);
    m.link.fill(0x33);
    EXPECT_EQ("", m.dht_value(us.secret_key, contact.public_key));  // no nonce drawn yet

    ASSERT_TRUE(m.seal_for_dht(us.secret_key, contact.public_key));
    EXPECT_TRUE(m.has_nonce());
    const auto nonce = m.nonce;
    const sha1_hash target = m.target;
    EXPECT_NE(sha1_hash{}, target);
    // Sealing again reuses the drawn nonce, so the target does not move.
    ASSERT_TRUE(m.seal_for_dht(us.secret_key, contact.public_key));
    EXPECT_EQ(nonce, m.nonce);
    EXPECT_EQ(target, m.target);

    // The target is the SHA-1 of the value the DHT stores, which the contact opens.
    const std::string value = m.dht_value(us.secret_key, contact.public_key);
    EXPECT_EQ(target, sha1_digest(value));
    EXPECT_EQ(value.size(), m.dht_value_size());
    const std::size_t colon = value.find(':');
    ASSERT_NE(std::string::npos, colon);
    // The value is a bencoded string: the decimal length of the sealed bytes, a colon, then those
    // bytes.
    EXPECT_EQ(std::to_string(value.size() - colon - 1), value.substr(0, colon));
    const std::string sealed = value.substr(colon + 1);
    EXPECT_EQ(0, std::memcmp(sealed.data(), nonce.data(), nonce.size()));
    // Sealed with our secret and the contact's public key, it opens with our public and the
    // contact's secret key.
    const std::string item = open_blob(sealed, us.public_key.data(), contact.secret_key.data());
    sip::packet packet;
    sha1_hash link{};
    ASSERT_TRUE(offline_item_read(item, &packet, &link));
    EXPECT_EQ(std::string(m.packet->data(), m.packet->size()), std::string(packet.data(), packet.size()));
    EXPECT_EQ(m.link, link);
}

TEST(undelivered_message_test, same_text_under_new_nonces_gives_new_targets)
{
    const key_pair us, contact;
    undelivered_message first(message("same", "text"), 0, 1);
    undelivered_message second(message("same", "text"), 0, 1);
    first.seal_for_dht(us.secret_key, contact.public_key);
    second.seal_for_dht(us.secret_key, contact.public_key);
    // Identical messages draw separate random nonces, so equal text does not give equal targets.
    EXPECT_NE(first.nonce, second.nonce);
    EXPECT_NE(first.target, second.target);

    // The nonce comes from the random source once; a drawn nonce is never replaced.
    fixed_random random(0x5A);
    undelivered_message third(message("same", "text"), 0, 1);
    third.seal_for_dht(us.secret_key, contact.public_key, random);
    third.seal_for_dht(us.secret_key, contact.public_key, random);
    // One call across two seals shows the second seal kept the first nonce.
    EXPECT_EQ(1, random.calls);
    std::array<std::uint8_t, undelivered_message::nonce_size> expected{};
    expected.fill(0x5A);
    EXPECT_EQ(expected, third.nonce);

    // A different link is a different item.
    undelivered_message fourth = third;
    fourth.link.fill(1);
    fourth.seal_for_dht(us.secret_key, contact.public_key, random);
    EXPECT_NE(third.target, fourth.target);
}

TEST(undelivered_message_test, a_message_too_large_for_the_dht_stays_for_direct_delivery)
{
    const key_pair us, contact;
    struct size_case {
        std::size_t body;
        bool fits;
    };
    // Framing of the test packet plus body decides; find the last body that fits.
    std::size_t largest = 0;
    // The test packet's framing is fixed, so the last body that fits marks the limit; the assert
    // below checks that limit lies inside the scanned range.
    for (std::size_t body = 800; body < 1000; ++body)
        if (undelivered_message(message("c", std::string(body, 'x')), 0, 1).fits_dht()) largest = body;
    ASSERT_GT(largest, 800u);

    for (const size_case c : {size_case{largest, true}, size_case{largest + 1, false}, size_case{1500, false}}) {
        undelivered_message m(message("c", std::string(c.body, 'x')), 0, 1);
        EXPECT_EQ(c.fits, m.seal_for_dht(us.secret_key, contact.public_key)) << c.body;
        EXPECT_EQ(c.fits, m.dht_value_size() <= dht_max_value_size) << c.body;
        EXPECT_EQ(c.fits, !m.dht_value(us.secret_key, contact.public_key).empty()) << c.body;
        // A message too large for the DHT still gets a target.
        EXPECT_NE(sha1_hash{}, m.target) << c.body;
    }
    // At the limit the value fills dht_max_value_size exactly, so one more body byte is one byte
    // too many.
    EXPECT_EQ(dht_max_value_size,
              undelivered_message(message("c", std::string(largest, 'x')), 0, 1).dht_value_size());

    // Beyond the plain item's area there is no item at all, hence no target.
    undelivered_message huge(message("c", std::string(2100, 'x')), 0, 1);
    EXPECT_FALSE(huge.seal_for_dht(us.secret_key, contact.public_key));
    EXPECT_EQ(sha1_hash{}, huge.target);
    EXPECT_EQ(0u, huge.dht_value_size());
}

TEST(undelivered_message_test, purge_removes_what_is_older_than_fourteen_days)
{
    const record_time now = 100 * day_ns;
    std::vector<undelivered_message> queue;
    // With now at 100 days: time_never, 14 days plus one unit, and 20 days are removed, while
    // exactly 14 days, one day and now stay.
    const record_time firsts[] = {time_never, now - 14 * day_ns - 1, now - 14 * day_ns, now - 20 * day_ns, now - day_ns,
                                  now};
    for (std::size_t i = 0; i < std::size(firsts); ++i)
        queue.emplace_back(message("m" + std::to_string(i), "x"), firsts[i], 1);

    EXPECT_TRUE(purge_undelivered(queue, now));
    std::vector<std::string> left;
    for (const auto& m : queue) left.push_back(m.call_id);
    // Exactly 14 days old stays; the rest keep their order.
    EXPECT_EQ((std::vector<std::string>{"m2", "m4", "m5"}), left);
    // Nothing is left to remove, so false.
    EXPECT_FALSE(purge_undelivered(queue, now));

    std::vector<undelivered_message> empty;
    EXPECT_FALSE(purge_undelivered(empty, now));
    // A clock near its lowest value has nothing older than the lifetime.
    std::vector<undelivered_message> early;
    early.emplace_back(message("e", "x"), time_never + 1, 1);
    // The entry is one unit old, so it stays and nothing is reported removed.
    EXPECT_FALSE(purge_undelivered(early, time_never + 2));
}

}  // namespace
