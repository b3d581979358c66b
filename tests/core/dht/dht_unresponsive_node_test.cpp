// A node that has gone (a contact's DHT port from an earlier session) stays in the routing
// tables of a small swarm for a while. Puts must not wait it out: they finish on the nodes
// that answer, and two writers of one version settle at once.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "support/dht_sim.h"

namespace {

using namespace dht_sim;

// A small swarm like two users and a few nodes: every node knows every other.
constexpr size_t kSwarmSize = 7;

struct KeyPair {
    KeyPair() { crypto_sign_keypair(pk, sk); }
    unsigned char pk[32];
    unsigned char sk[64];
};

// One operation's view of its callbacks, on the network's virtual clock.
struct Operation {
    Operation(SimNetwork* network, char l) : net(network), letter(l) {}
    SimNetwork* net;
    char letter;
    std::vector<uint64_t> builds;  // when the put callback built a value
    bool done = false;
    int stored = 0;
    uint64_t done_at = 0;
};

std::string decoded(const std::vector<char>& value)
{
    const std::string text(value.begin(), value.end());
    const auto colon = text.find(':');
    return colon == std::string::npos ? std::string() : text.substr(colon + 1);
}

// Builds on what was found: the letters of every writer whose version it saw.
int append_letter(void* context, std::vector<char>& value, int64_t, const NetAddress&)
{
    auto& op = *static_cast<Operation*>(context);
    op.builds.push_back(op.net->now());
    std::string text = decoded(value);
    if (text.find(op.letter) == std::string::npos) text += op.letter;
    const std::string encoded = std::to_string(text.size()) + ":" + text;
    value.assign(encoded.begin(), encoded.end());
    return 0;
}

int read_version(void*, const std::vector<char>&, int64_t, const NetAddress&)
{
    return 0;
}

void finished(void* context, int stored)
{
    auto& op = *static_cast<Operation*>(context);
    op.done = true;
    op.stored = stored;
    op.done_at = op.net->now();
}

class UnresponsiveNode : public testing::Test {
protected:
    void SetUp() override
    {
        grow(net, kSwarmSize, kSwarmSize, 60000);
        gone = net.nodes[kSwarmSize].get();
        net.take_offline(*gone);
        // The rest have not noticed yet: it is still in every table.
        for (size_t i = 1; i < kSwarmSize; ++i) {
            DhtImpl& n = *net.nodes[i]->dht;
            n.update_node(DhtNodeAddress{gone->dht->own_id(), gone->address}, true, 20);
        }
    }

    // The newest version of the item among the online nodes, and its number.
    std::string newest_value(const KeyPair& keys, int64_t* sequence)
    {
        unsigned char target[20];
        sim_sha1(target, keys.pk, 32);
        *sequence = 0;
        std::string newest;
        for (size_t i = 1; i < kSwarmSize; ++i) {
            auto* entry = net.nodes[i]->dht->mutable_store().find(DhtId::from_bytes(target));
            if (entry == nullptr || entry->value.sequence < *sequence) continue;
            *sequence = entry->value.sequence;
            newest = decoded(std::vector<char>(entry->value.value.begin(), entry->value.value.end()));
        }
        return newest;
    }

    SimNetwork net{{.seed = 5}};
    SimNode* gone = nullptr;
};

// What the core does when it quits: the presence record and an offline item, at once. The
// node that has gone costs little, and both reach the nodes that answer.
TEST_F(UnresponsiveNode, TheRecordAndAnItemPutAtQuitFinishPromptlyOnTheNodesThatAnswer)
{
    SimNode& writer = *net.nodes[2];
    KeyPair keys;
    Operation record{&net, 'a'};
    Operation item{&net, 'i'};
    const std::string bytes = "an offline message";
    const uint64_t start = net.now();
    writer.dht->put(keys.pk, keys.sk, append_letter, finished, read_version, &record,
                    kDhtFlagCompareAndSwap | kDhtFlagNarrowLookup, 0);
    const DhtTarget item_target = writer.dht->immutable_put(reinterpret_cast<const unsigned char*>(bytes.data()),
                                                            bytes.size(), finished, &item);
    ASSERT_TRUE(net.run_until([&] { return record.done && item.done; }, 60000));

    // Both operations ended before the queries to the gone node could be lost: the routing
    // table has heard of its silence all the same.
    int charged = -1;
    for (const DhtBucket* bucket : writer.dht->buckets())
        for (const DhtNode* n = bucket->main.head; n != nullptr; n = n->next)
            if (n->address == gone->address) charged = n->failures;
    EXPECT_NE(charged, 0) << "still listed with no failure charged";

    const uint64_t record_ms = record.done_at - start;
    const uint64_t item_ms = item.done_at - start;
    std::printf("record put %llu ms, item put %llu ms beside a node that has gone\n",
                static_cast<unsigned long long>(record_ms), static_cast<unsigned long long>(item_ms));
    EXPECT_LT(record_ms, 2000u);
    EXPECT_LT(item_ms, 2000u);
    EXPECT_GT(record.stored, 0);
    EXPECT_GT(item.stored, 0);

    int64_t sequence = 0;
    EXPECT_EQ(newest_value(keys, &sequence), "a");
    EXPECT_EQ(sequence, 1);
    int holding_item = 0;
    for (size_t i = 1; i < kSwarmSize; ++i)
        holding_item += net.nodes[i]->dht->immutable_store().find(DhtId::from_bytes(item_target.data())) != nullptr;
    EXPECT_EQ(holding_item, item.stored) << "every node that acknowledged the item holds it";
}

// Two writers read one version and both write the next: the one refused builds again on
// the other's version straight away, without a second wait on the node that has gone.
TEST_F(UnresponsiveNode, TwoWritersOfOneVersionMergeWithoutWaitingAgain)
{
    KeyPair keys;
    Operation earlier{&net, 'o'};
    net.nodes[3]->dht->put(keys.pk, keys.sk, append_letter, finished, read_version, &earlier,
                           kDhtFlagCompareAndSwap | kDhtFlagNarrowLookup, 0);
    ASSERT_TRUE(net.run_until([&] { return earlier.done; }, 60000));

    Operation first{&net, 'a'};
    Operation second{&net, 'b'};
    const uint64_t start = net.now();
    net.nodes[2]->dht->put(keys.pk, keys.sk, append_letter, finished, read_version, &first,
                           kDhtFlagCompareAndSwap | kDhtFlagNarrowLookup, 1);
    net.nodes[5]->dht->put(keys.pk, keys.sk, append_letter, finished, read_version, &second,
                           kDhtFlagCompareAndSwap | kDhtFlagNarrowLookup, 1);
    ASSERT_TRUE(net.run_until([&] { return first.done && second.done; }, 60000));

    ASSERT_GT(first.builds.size() + second.builds.size(), 2u) << "one write of the shared version was refused";
    for (const Operation* op : {&first, &second}) {
        for (size_t i = 1; i < op->builds.size(); ++i) {
            std::printf("writer %c built again %llu ms after its previous build\n", op->letter,
                        static_cast<unsigned long long>(op->builds[i] - op->builds[i - 1]));
            EXPECT_LT(op->builds[i] - op->builds[i - 1], 500u) << op->letter;
        }
    }
    const uint64_t last = std::max(first.done_at, second.done_at) - start;
    std::printf("both writes settled %llu ms after they started\n", static_cast<unsigned long long>(last));
    EXPECT_LT(last, 2500u);

    int64_t sequence = 0;
    const std::string newest = newest_value(keys, &sequence);
    EXPECT_NE(newest.find('a'), std::string::npos) << newest;
    EXPECT_NE(newest.find('b'), std::string::npos) << newest;
    EXPECT_NE(newest.find('o'), std::string::npos) << newest;
}

// Once a writer knows the node has gone, by its owner's goodbye or by a query it left
// unanswered, a put asks it without waiting for it.
TEST_F(UnresponsiveNode, APutDoesNotWaitForANodeKnownToBeGone)
{
    const std::string bytes = "an offline message";
    const auto put_item = [&](SimNode& writer, Operation& op) {
        writer.dht->immutable_put(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), finished, &op);
        return net.run_until([&] { return op.done; }, 60000);
    };
    struct Case {
        const char* how;
        size_t writer;
        std::function<void(SimNode& writer)> learn;
    };
    const Case cases[] = {
        {"told it has gone", 2, [&](SimNode& writer) { writer.dht->node_gone(gone->address); }},
        {"left an earlier put unanswered", 4,
         [&](SimNode& writer) {
             Operation earlier{&net, 'e'};
             ASSERT_TRUE(put_item(writer, earlier));
         }},
    };
    for (const Case& c : cases) {
        SimNode& writer = *net.nodes[c.writer];
        c.learn(writer);
        Operation item{&net, 'i'};
        const uint64_t start = net.now();
        ASSERT_TRUE(put_item(writer, item)) << c.how;
        std::printf("item put %llu ms once %s\n", static_cast<unsigned long long>(item.done_at - start), c.how);
        EXPECT_LT(item.done_at - start, 900u) << c.how;
        EXPECT_GT(item.stored, 0) << c.how;
    }
}

}  // namespace
