/*
 * Builds pseudo-random trees from fixed seeds, so a failure reproduces from its seed. Each tree is
 * serialized, the bytes are checked by an independent reader of canonical form, and they are
 * parsed back. The result is compared with the original, written again and deep-copied. A second
 * test builds a chain of dictionaries exactly kMaxDepth deep and checks that it survives the round
 * trip.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/bencoding/benc_entity.h"
#include "core/bencoding/benc_parser.h"

namespace {

class TreeMaker {
public:
    explicit TreeMaker(uint32_t seed) : rng_(seed) {}

    // A random list or dictionary, at most `depth` levels deep.
    void container(BencEntity& out, int depth)
    {
        // Children get depth - 1, and value at depth 0 picks only scalars, so nesting ends:
        // container(out, 1) gives children from pick(3), all integers or strings.
        if (pick(2) == 0) {
            BencodedList list;
            const int n = pick(6);
            for (int i = 0; i < n; ++i) {
                BencEntity v;
                value(v, depth - 1);
                list.append(v);
            }
            out = list;
        } else {
            BencodedDict dict;
            const int n = pick(6);
            for (int i = 0; i < n; ++i) {
                // Key length is 0 one time in four, otherwise 1 to 5, drawn from mostly three
                // letters, so repeated keys occur.
                const std::string key = bytes(pick(4) == 0 ? 0 : 1 + pick(5));
                BencEntity v;
                value(v, depth - 1);
                dict.insert(key.data(), key.size(), v);
            }
            out = dict;
        }
    }

private:
    void value(BencEntity& out, int depth)
    {
        // pick(5) gives 0 for an integer, 1 or 2 for a string and 3 or 4 for a container; pick(3)
        // at depth 0 leaves containers out.
        switch (depth > 0 ? pick(5) : pick(3)) {
        case 0: {
            static const int64_t edges[] = {0, -1, 1, INT64_MIN, INT64_MAX, INT32_MIN, int64_t{1} << 40};
            // Half the time one of the edge values is used, otherwise a random 32-bit value stored
            // with set_int.
            if (pick(2))
                out.set_int64(edges[pick(7)]);
            else
                out.set_int(static_cast<int32_t>(rng_()));
            break;
        }
        case 1:
        case 2: {
            // One string in three is up to 299 bytes long, giving length prefixes with up to three
            // digits.
            const std::string s = bytes(pick(3) == 0 ? pick(300) : pick(8));
            BencEntityMem m(s.data(), s.size());
            out = m;
            break;
        }
        default:
            container(out, depth);
        }
    }

    std::string bytes(int n)
    {
        std::string s;
        for (int i = 0; i < n; ++i)
            s.push_back(static_cast<char>(pick(4) == 0 ? pick(256) : 'a' + pick(3)));
        return s;
    }

    // Returns 0 to n - 1; n must be positive.
    int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

    std::mt19937 rng_;
};

bool same_tree(const BencEntity& a, const BencEntity& b)
{
    // kInt and kInt64 count as equal when their values match, because the written form does not
    // record the width.
    const bool a_int = a.type == BencEntity::kInt || a.type == BencEntity::kInt64;
    const bool b_int = b.type == BencEntity::kInt || b.type == BencEntity::kInt64;
    if (a_int || b_int)
        return a_int && b_int && a.as_int64() == b.as_int64();
    if (a.type != b.type)
        return false;
    if (a.type == BencEntity::kString)
        return a.get_std_string() == b.get_std_string();
    if (a.type == BencEntity::kList) {
        const auto& la = reinterpret_cast<const BencodedList&>(a);
        const auto& lb = reinterpret_cast<const BencodedList&>(b);
        if (la.size() != lb.size())
            return false;
        for (size_t i = 0; i < la.size(); ++i)
            if (!same_tree(*la.get(i), *lb.get(i)))
                return false;
        return true;
    }
    if (a.type == BencEntity::kDict) {
        const auto& da = reinterpret_cast<const BencodedDict&>(a);
        const auto& db = reinterpret_cast<const BencodedDict&>(b);
        if (da.size() != db.size())
            return false;
        // Entries are compared pairwise in iteration order, which assumes both dictionaries
        // iterate their keys in the same order.
        for (auto ia = da.begin(), ib = db.begin(); ia != da.end(); ++ia, ++ib)
            if (ia->first != ib->first || !same_tree(ia->second, ib->second))
                return false;
        return true;
    }
    return true;
}

// Checks canonical form by reading the bytes independently of the parser:
// minimal integers, minimal lengths, dictionary keys strictly increasing.
class CanonicalChecker {
public:
    explicit CanonicalChecker(const std::string& s) : s_(s) {}

    bool whole() { return value() && pos_ == s_.size(); }

private:
    bool value()
    {
        if (pos_ >= s_.size())
            return false;
        const char c = s_[pos_];
        if (c == 'i') {
            const size_t e = s_.find('e', pos_);
            if (e == std::string::npos)
                return false;
            const std::string digits = s_.substr(pos_ + 1, e - pos_ - 1);
            pos_ = e + 1;
            // An integer must have at least one digit, no '+', no leading zero and no "-0".
            const std::string body = !digits.empty() && digits[0] == '-' ? digits.substr(1) : digits;
            if (body.empty() || body.find_first_not_of("0123456789") != std::string::npos)
                return false;
            if (body.size() > 1 && body[0] == '0')
                return false;
            return digits != "-0";
        }
        if (c == 'l') {
            ++pos_;
            while (pos_ < s_.size() && s_[pos_] != 'e')
                if (!value())
                    return false;
            // False when the input ends before the closing 'e'; otherwise it steps past it.
            return pos_++ < s_.size();
        }
        if (c == 'd') {
            ++pos_;
            bool first = true;
            std::string previous;
            while (pos_ < s_.size() && s_[pos_] != 'e') {
                std::string key;
                if (!string(&key))
                    return false;
                // std::string compares chars as unsigned bytes, and requiring strictly greater
                // also rejects a repeated key.
                if (!first && !(previous < key))
                    return false;
                previous = key;
                first = false;
                if (!value())
                    return false;
            }
            return pos_++ < s_.size();
        }
        return string(nullptr);
    }

    bool string(std::string* out)
    {
        const size_t colon = s_.find(':', pos_);
        // An empty length is rejected, and so is a leading zero ("04"), while "0" alone is
        // allowed.
        if (colon == std::string::npos || colon == pos_)
            return false;
        const std::string digits = s_.substr(pos_, colon - pos_);
        if (digits.find_first_not_of("0123456789") != std::string::npos || (digits.size() > 1 && digits[0] == '0'))
            return false;
        const size_t n = std::stoul(digits);
        if (colon + 1 + n > s_.size())
            return false;
        if (out)
            *out = s_.substr(colon + 1, n);
        pos_ = colon + 1 + n;
        return true;
    }

    // Holds a reference, so the checker must not outlive the string it reads.
    const std::string& s_;
    size_t pos_ = 0;
};

std::string written(const BencEntity& e)
{
    size_t len = 0;
    unsigned char* out = BencEntity::serialize(e, &len);
    std::string s(reinterpret_cast<char*>(out), len);
    std::free(out);
    return s;
}

TEST(BencRoundTrip, RandomTreesParseBackEqualAndAreWrittenCanonically)
{
    for (uint32_t seed = 1; seed <= 400; ++seed) {
        TreeMaker maker(seed);
        BencEntity tree;
        // Depth runs from 1 to 8 with the seed: seed 8 gives 1 and seed 7 gives 8.
        maker.container(tree, 1 + static_cast<int>(seed % 8));
        const std::string text = written(tree);
        ASSERT_TRUE(CanonicalChecker(text).whole()) << "seed " << seed << ": " << text;

        BencEntity back;
        ASSERT_TRUE(BencEntity::parse_whole(text.data(), text.size(), back)) << "seed " << seed;
        EXPECT_TRUE(same_tree(tree, back)) << "seed " << seed;
        EXPECT_EQ(written(back), text) << "seed " << seed;

        BencEntity copy;
        // The copy is taken from the parsed tree but compared with the original, so parse and
        // copy_from are checked together.
        copy.copy_from(back);
        EXPECT_TRUE(same_tree(copy, tree)) << "seed " << seed;
    }
}

TEST(BencRoundTrip, AMaximallyDeepTreeIsWrittenAndReadBack)
{
    BencodedDict root;
    BencodedDict* d = &root;
    // The root is level one, and the loop adds kMaxDepth - 1 nested dictionaries, so the innermost
    // is exactly at the limit; the integer leaf adds no container level.
    for (int i = 1; i < BencEntity::kMaxDepth; ++i)
        d = d->insert_dict("k");
    d->insert_int("leaf", 1);
    const std::string text = written(root);
    BencEntity back;
    ASSERT_TRUE(BencEntity::parse_whole(text.data(), text.size(), back));
    EXPECT_TRUE(same_tree(root, back));
}

}  // namespace
