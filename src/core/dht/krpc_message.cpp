/*
 * Parses a KRPC datagram into the fields of DhtMessage. parse first tries read_in_place, which
 * walks the bencoding without building a tree and accepts only non-put queries it can read with
 * the same result as the tree. Anything else goes to parse_tree over a BencEntity tree. Both paths
 * fill the same fields: message kind, transaction, query name and enum, the 20-byte id and target,
 * per-query arguments, and the raw byte range of the "v" value. datagram_kind is set only when the
 * root dictionary spans the whole buffer, and arguments_valid drops when a target or put key has
 * the wrong shape.
 */
#include "core/dht/krpc_message.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/bencoding/benc_parser.h"

namespace {

DhtBytes string_of(const BencodedDict* dict, const char* key)
{
    // Returns an empty view when the dict is null, the key is absent or its value is not a string.
    // Otherwise it returns a view of the string's bytes with no copy.
    DhtBytes out;
    if (dict == nullptr) return out;
    size_t length = 0;
    const char* s = dict->get_string(key, &length);
    if (s != nullptr) {
        out.data = reinterpret_cast<const unsigned char*>(s);
        out.length = length;
    }
    return out;
}

bool is_int(const BencEntity* e)
{
    return e != nullptr && (e->type == BencEntity::kInt || e->type == BencEntity::kInt64);
}

bool name_is(const DhtBytes& name, const char* text)
{
    const size_t n = std::strlen(text);
    // Both length and bytes must agree, so "get" does not match "get_peers".
    return name.length == n && std::memcmp(name.data, text, n) == 0;
}

// A 20-byte string under the key, or invalid arguments when it has another length.
void read_target(const BencodedDict* a, const char* key, DhtMessage& m)
{
    const DhtBytes t = string_of(a, key);
    // A missing key leaves target untouched, while a present key with a non-string value marks the
    // arguments invalid. Callers pass a non-null dict.
    if (!t.present()) {
        if (a->get(key) != nullptr) m.arguments_valid = false;
        return;
    }
    if (t.length != 20) {
        m.arguments_valid = false;
        return;
    }
    m.target = t;
}

DhtDatagramKind datagram_kind_of(const DhtBytes& query_name, bool has_arguments, bool has_signature)
{
    if (name_is(query_name, "put")) {
        // A put without arguments is Other. With "sig" it is a mutable put, and otherwise an
        // immutable put.
        if (!has_arguments) return kDhtDatagramOther;
        return has_signature ? kDhtDatagramPut : kDhtDatagramImmutablePut;
    }
    if (name_is(query_name, "get")) return kDhtDatagramGet;
    if (name_is(query_name, "get_peers")) return kDhtDatagramGetPeers;
    if (name_is(query_name, "find_node")) return kDhtDatagramFindNode;
    if (name_is(query_name, "ping")) return kDhtDatagramPing;
    return kDhtDatagramOther;
}

// One entry of a dictionary read in place: its key and its value's encoding in the datagram.
struct FlatEntry {
    const unsigned char* key;
    size_t key_length;
    const unsigned char* start;  // the value's first byte
    const unsigned char* end;    // past its last byte
    char type;                   // 's', 'i', 'l' or 'd'
    const unsigned char* text;   // a string's bytes or an integer's digits
    size_t text_length;
};

// The entries of one dictionary, without allocating: KRPC dictionaries hold a handful.
struct FlatDict {
    // One more entry makes add fail, and walk_flat then declines so the tree parser handles the
    // datagram.
    static constexpr size_t kCapacity = 24;

    bool add(const FlatEntry& entry)
    {
        if (count == kCapacity) return false;
        entries[count++] = entry;
        return true;
    }
    const FlatEntry* find(const char* key) const
    {
        const size_t n = std::strlen(key);
        for (size_t i = 0; i < count; ++i)
            if (entries[i].key_length == n && std::memcmp(entries[i].key, key, n) == 0) return &entries[i];
        return nullptr;
    }
    DhtBytes string_of(const char* key) const
    {
        const FlatEntry* e = find(key);
        // A key whose value is not a string yields an empty view.
        return e && e->type == 's' ? DhtBytes{e->text, e->text_length} : DhtBytes{};
    }
    bool is_int(const char* key) const
    {
        const FlatEntry* e = find(key);
        return e && e->type == 'i';
    }
    // As the parse tree converts integers; `fallback` for anything else.
    int64_t int64_of(const char* key, int64_t fallback) const
    {
        const FlatEntry* e = find(key);
        return e && e->type == 'i' ? benc_read_int64(e->text, e->text_length) : fallback;
    }
    // The 64-bit value is truncated to 32 bits.
    int int_of(const char* key, int fallback) const { return is_int(key) ? int32_t(int64_of(key, 0)) : fallback; }

    FlatEntry entries[kCapacity];
    size_t count = 0;
};

// The string token at `p` (a length prefix, ':' and the bytes), as the tree's tokenizer reads
// it; null when malformed or short.
const unsigned char* read_flat_string(const unsigned char*& p, const unsigned char* end, size_t* length)
{
    // Uses the tree parser's tokenizer so length prefixes are read by the same rules. p advances
    // only on success.
    BencParser tokenizer(p, end);
    const unsigned char* text = tokenizer.read_string_token(length);
    if (text != nullptr) p = tokenizer.position();
    return text;
}

// Whether `a` sorts strictly after `b`, as bytes.
bool sorts_after(const unsigned char* a, size_t a_length, const unsigned char* b, size_t b_length)
{
    // When one key is a prefix of the other, the shorter sorts first. For "ab" against "abc",
    // memcmp over 2 bytes gives 0 and 2 > 3 is false, so "ab" does not sort after "abc".
    const int c = std::memcmp(a, b, std::min(a_length, b_length));
    return c > 0 || (c == 0 && a_length > b_length);
}

// Walks one bencoded dictionary at `bytes` with the tree parser's rules (its tokens, its depth
// limit), keeping the top-level entries and those of the top-level "a" dictionary. Declines
// (false) what it cannot read with certainty of the same result: malformed input, keys out of
// order (the tree would sort them, or refuse a repeated one), more entries than it keeps, and
// containers before "a" (the tree's search for "a"/"v" could take a path inside them).
bool walk_flat(const unsigned char* bytes, size_t length, FlatDict& top, FlatDict& arguments,
               const unsigned char** root_end)
{
    // There is one stack slot per open container. Dictionary slots remember their last key so keys
    // can be checked to ascend.
    struct Open {
        bool dict;
        bool arguments;     // the top-level "a" dictionary
        FlatEntry* entry;   // the recorded entry this container is the value of, if any
        const unsigned char* last_key;
        size_t last_key_length;
    };
    const unsigned char* p = bytes;
    const unsigned char* const end = bytes + length;
    // A root that is not a dictionary declines.
    if (length == 0 || *p != 'd') return false;
    Open stack[BencEntity::kMaxDepth];
    int depth = 0;
    stack[depth++] = Open{true, false, nullptr, nullptr, 0};
    ++p;
    bool seen_arguments = false;
    while (depth > 0) {
        Open& open = stack[depth - 1];
        // Running out of input before every container closes means the input is truncated.
        if (p == end) return false;
        if (*p == 'e') {
            ++p;
            // Closing a recorded container moves its entry's end past the 'e', so end - start
            // spans the container's whole encoding.
            if (open.entry != nullptr) open.entry->end = p;
            --depth;
            continue;
        }
        FlatEntry entry{nullptr, 0, nullptr, nullptr, 0, nullptr, 0};
        if (open.dict) {
            // Dictionary keys must be strings.
            if (*p < '0' || *p > '9') return false;
            entry.key = read_flat_string(p, end, &entry.key_length);
            if (entry.key == nullptr) return false;
            // Keys must strictly ascend, so a repeated key also declines here.
            if (open.last_key != nullptr && !sorts_after(entry.key, entry.key_length, open.last_key, open.last_key_length))
                return false;
            open.last_key = entry.key;
            open.last_key_length = entry.key_length;
            // A key with no value after it declines.
            if (p == end || *p == 'e') return false;
        }
        entry.start = p;
        const unsigned char c = *p;
        if (c >= '0' && c <= '9') {
            entry.type = 's';
            entry.text = read_flat_string(p, end, &entry.text_length);
            if (entry.text == nullptr) return false;
        } else if (c == 'i') {
            entry.type = 'i';
            ++p;
            // The integer's text is kept unchecked up to the next 'e', and benc_read_int64
            // interprets it later.
            const void* e = std::memchr(p, 'e', size_t(end - p));
            if (e == nullptr) return false;
            entry.text = p;
            entry.text_length = size_t(static_cast<const unsigned char*>(e) - p);
            p = static_cast<const unsigned char*>(e) + 1;
        } else if (c == 'l' || c == 'd') {
            entry.type = char(c);
            ++p;
        } else {
            return false;
        }
        entry.end = p;
        const bool container = entry.type == 'l' || entry.type == 'd';
        const bool top_level = depth == 1;
        const bool is_arguments =
            top_level && entry.key_length == 1 && entry.key[0] == 'a' && entry.type == 'd';
        // Any "a" key counts here, even a non-dictionary one, but only a dictionary "a" has its
        // entries recorded.
        if (top_level && entry.key_length == 1 && entry.key[0] == 'a') seen_arguments = true;
        // A top-level list or dict before "a" declines. "a" itself passes because seen_arguments
        // was just set.
        if (top_level && container && !seen_arguments) return false;
        FlatEntry* recorded = nullptr;
        // Only entries of the root and of the "a" dictionary are stored; deeper values are walked
        // only to find their end.
        if (top_level || open.arguments) {
            FlatDict& into = top_level ? top : arguments;
            if (!into.add(entry)) return false;
            // recorded points into a fixed array, so it stays valid until its container closes.
            recorded = &into.entries[into.count - 1];
        }
        if (container) {
            // The depth limit matches the tree parser's kMaxDepth.
            if (depth == BencEntity::kMaxDepth) return false;
            stack[depth++] = Open{entry.type == 'd', is_arguments, recorded, nullptr, 0};
        }
    }
    *root_end = p;
    return true;
}

}  // namespace

const DhtMessage& empty_dht_message()
{
    // One shared default message, built once on first use.
    static const DhtMessage empty;
    return empty;
}

void DhtMessage::parse(const unsigned char* bytes, size_t length)
{
    // read_in_place returns false before writing any field, so the tree parse starts from an
    // unchanged message.
    if (!read_in_place(bytes, length)) parse_tree(bytes, length);
}

void DhtMessage::parse_tree(const unsigned char* bytes, size_t length)
{
    // Each path is a run of NUL-terminated keys: "a" then "v", and "r" then "v". The parser
    // reports the raw byte range of the value it finds on either path.
    static const std::vector<const char*> kValuePaths = {"a\0v\0", "r\0v\0"};
    const unsigned char* value_start = nullptr;
    const unsigned char* value_end = nullptr;
    const unsigned char* end =
        BencEntity::parse_with_element_ranges(bytes, root_, bytes + length, kValuePaths, &value_start, &value_end);
    // end is null on malformed input. A root that parses but is not a dictionary also leaves
    // parsed false.
    if (end == nullptr || root_.type != BencEntity::kDict) return;
    parsed = true;
    // Trailing bytes after the root still parse, but then datagram_kind stays unset.
    const bool whole = end == bytes + length;
    const auto* top = static_cast<const BencodedDict*>(&root_);

    const DhtBytes y = string_of(top, "y");
    // Only a single-byte "y" of q, r or e sets kind; anything else leaves the default.
    if (y.length == 1) {
        switch (y.data[0]) {
        case 'q': kind = kDhtQuery; break;
        case 'r': kind = kDhtReply; break;
        case 'e': kind = kDhtError; break;
        default: break;
        }
    }
    transaction = string_of(top, "t");
    version = string_of(top, "v");
    reported_ip = string_of(top, "ip");
    read_only = top->get_int64("ro", 0) != 0;
    // value holds the raw encoding of "v", not a decoded string.
    if (value_start != nullptr && value_end != nullptr && value_end >= value_start) {
        value.data = value_start;
        value.length = size_t(value_end - value_start);
    }

    if (kind == kDhtReply) {
        if (whole) datagram_kind = kDhtDatagramReply;
        reply = top->get_dict("r");
        // A reply without an "r" dictionary is reclassified as unknown.
        if (reply == nullptr) {
            kind = kDhtUnknownMessage;
            return;
        }
        const DhtBytes rid = string_of(reply, "id");
        // An id of any other length is ignored and id stays unset.
        if (rid.length == 20) id = rid;
        token = string_of(reply, "token");
        nodes = string_of(reply, "nodes");
        signature = string_of(reply, "sig");
        key = string_of(reply, "k");
        const BencEntity* seq = reply->get("seq");
        if (is_int(seq)) {
            has_sequence = true;
            sequence = seq->as_int64();
        }
        return;
    }
    if (kind == kDhtError) {
        // An error may also carry "r". "e" is read as a list of code then text.
        reply = top->get_dict("r");
        if (const BencodedList* e = top->get_list("e")) {
            error_code = e->get_int(0, 0);
            size_t n = 0;
            const char* text = e->get_string(1, &n);
            if (text != nullptr) {
                error_text.data = reinterpret_cast<const unsigned char*>(text);
                error_text.length = n;
            }
        }
        return;
    }
    if (kind != kDhtQuery) return;

    query_name = string_of(top, "q");
    arguments = top->get_dict("a");
    // arguments_valid starts true when "a" is a dictionary; bad targets or put keys clear it
    // below.
    has_arguments = arguments_valid = arguments != nullptr;
    if (!query_name.present()) return;
    if (whole) datagram_kind = datagram_kind_of(query_name, arguments, arguments && arguments->get("sig"));
    // An unknown query name that carries "target" or "info_hash" is handled as find_node.
    if (name_is(query_name, "ping")) query = kDhtPing;
    else if (name_is(query_name, "find_node")) query = kDhtFindNode;
    else if (name_is(query_name, "get_peers")) query = kDhtGetPeers;
    else if (name_is(query_name, "announce_peer")) query = kDhtAnnouncePeer;
    else if (name_is(query_name, "vote")) query = kDhtVote;
    else if (name_is(query_name, "get")) query = kDhtGet;
    else if (name_is(query_name, "put")) query = kDhtPut;
    else if (arguments != nullptr && (arguments->get("target") != nullptr || arguments->get("info_hash") != nullptr))
        query = kDhtFindNode;
    if (arguments == nullptr) return;
    const BencodedDict* a = arguments;

    const DhtBytes aid = string_of(a, "id");
    if (aid.length == 20) id = aid;

    // Each kind reads only its own arguments.
    switch (query) {
    case kDhtFindNode:
        // "target" is read unless it is absent and "info_hash" is present. So {info_hash: 20
        // bytes} reads info_hash, while {} reads target and leaves it unset.
        read_target(a, a->get("target") != nullptr || a->get("info_hash") == nullptr ? "target" : "info_hash", *this);
        break;
    case kDhtGetPeers:
        read_target(a, "info_hash", *this);
        name = string_of(a, "name");
        scrape = a->get_int("scrape", 0);
        noseed = a->get_int("noseed", 0);
        break;
    case kDhtAnnouncePeer:
        read_target(a, "info_hash", *this);
        // port keeps its default unless "port" is an integer.
        if (is_int(a->get("port"))) port = a->get_int64("port", -1);
        token = string_of(a, "token");
        name = string_of(a, "name");
        seed = a->get_int("seed", 0);
        implied_port = a->get_int("implied_port", 0);
        break;
    case kDhtVote:
        read_target(a, "target", *this);
        token = string_of(a, "token");
        vote = a->get_int("vote", 0);
        name = string_of(a, "name");
        break;
    case kDhtGet:
        read_target(a, "target", *this);
        if (const BencEntity* seq = a->get("seq"); is_int(seq)) {
            has_sequence = true;
            sequence = seq->as_int64();
        }
        break;
    case kDhtPut:
        token = string_of(a, "token");
        signature = string_of(a, "sig");
        key = string_of(a, "k");
        salt = string_of(a, "salt");
        // The sequence is taken only from an integer "seq"; any other type leaves has_sequence
        // false.
        if (const BencEntity* seq = a->get("seq"); is_int(seq)) {
            has_sequence = true;
            sequence = seq->as_int64();
        }
        if (const BencEntity* cas_value = a->get("cas"); is_int(cas_value)) {
            has_cas = true;
            cas = cas_value->as_int64();
        }
        break;
    default:
        break;
    }
    if (query == kDhtPut) {
        // A signature or key that is present but not 64 or 32 bytes invalidates the arguments.
        // Absent ones are left for the caller to judge.
        if (signature.present() && signature.length != 64) arguments_valid = false;
        if (key.present() && key.length != 32) arguments_valid = false;
    }
}

// The queries other clients send, read where they lie: no tree, no allocation. Only queries
// other than put; each field is what the tree would give.
bool DhtMessage::read_in_place(const unsigned char* bytes, size_t length)
{
    // a is filled only when the top-level "a" is a dictionary.
    FlatDict top, a;
    const unsigned char* end = nullptr;
    if (!walk_flat(bytes, length, top, a, &end)) return false;
    const DhtBytes y = top.string_of("y");
    // Only queries are read here; replies and errors go to the tree.
    if (y.length != 1 || y.data[0] != 'q') return false;
    // A query's "r" would be where the tree looks for a value.
    if (top.find("r") != nullptr) return false;
    const DhtBytes q = top.string_of("q");
    // put is always left to the tree.
    if (name_is(q, "put")) return false;

    parsed = true;
    kind = kDhtQuery;
    transaction = top.string_of("t");
    version = top.string_of("v");
    reported_ip = top.string_of("ip");
    read_only = top.int64_of("ro", 0) != 0;
    const FlatEntry* arguments_entry = top.find("a");
    const bool has_a = arguments_entry != nullptr && arguments_entry->type == 'd';
    if (has_a) {
        // The span runs from "v"'s first byte to just past its last, the same range the tree
        // reports.
        if (const FlatEntry* v = a.find("v")) value = DhtBytes{v->start, size_t(v->end - v->start)};
    }
    query_name = q;
    has_arguments = arguments_valid = has_a;
    if (!query_name.present()) return true;
    // The datagram is whole only when the root ends exactly at the buffer's end.
    if (end == bytes + length) datagram_kind = datagram_kind_of(query_name, has_a, a.find("sig") != nullptr);
    // This is the same name mapping as parse_tree without put, including the find_node fallback
    // for unknown names with a target.
    if (name_is(query_name, "ping")) query = kDhtPing;
    else if (name_is(query_name, "find_node")) query = kDhtFindNode;
    else if (name_is(query_name, "get_peers")) query = kDhtGetPeers;
    else if (name_is(query_name, "announce_peer")) query = kDhtAnnouncePeer;
    else if (name_is(query_name, "vote")) query = kDhtVote;
    else if (name_is(query_name, "get")) query = kDhtGet;
    else if (has_a && (a.find("target") != nullptr || a.find("info_hash") != nullptr)) query = kDhtFindNode;
    if (!has_a) return true;

    const DhtBytes aid = a.string_of("id");
    if (aid.length == 20) id = aid;
    // Applies the same rules as read_target, over the flat dictionary.
    auto read_target_of = [&](const char* key) {
        const DhtBytes t = a.string_of(key);
        if (!t.present()) {
            if (a.find(key) != nullptr) arguments_valid = false;
        } else if (t.length != 20) {
            arguments_valid = false;
        } else {
            target = t;
        }
    };
    switch (query) {
    case kDhtFindNode:
        read_target_of(a.find("target") != nullptr || a.find("info_hash") == nullptr ? "target" : "info_hash");
        break;
    case kDhtGetPeers:
        read_target_of("info_hash");
        name = a.string_of("name");
        // Missing or non-integer values read as 0.
        scrape = a.int_of("scrape", 0);
        noseed = a.int_of("noseed", 0);
        break;
    case kDhtAnnouncePeer:
        read_target_of("info_hash");
        // port is set only from an integer, as in parse_tree.
        if (a.is_int("port")) port = a.int64_of("port", -1);
        token = a.string_of("token");
        name = a.string_of("name");
        seed = a.int_of("seed", 0);
        implied_port = a.int_of("implied_port", 0);
        break;
    case kDhtVote:
        read_target_of("target");
        token = a.string_of("token");
        vote = a.int_of("vote", 0);
        name = a.string_of("name");
        break;
    case kDhtGet:
        read_target_of("target");
        if (a.is_int("seq")) {
            has_sequence = true;
            sequence = a.int64_of("seq", 0);
        }
        break;
    default:
        break;
    }
    return true;
}
