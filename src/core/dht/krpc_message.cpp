#include "core/dht/krpc_message.h"

#include <cstring>
#include <vector>

namespace {

DhtBytes string_of(const BencodedDict* dict, const char* key)
{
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
    return name.length == n && std::memcmp(name.data, text, n) == 0;
}

// A 20-byte string under the key, or invalid arguments when it has another length.
void read_target(const BencodedDict* a, const char* key, DhtMessage& m)
{
    const DhtBytes t = string_of(a, key);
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

}  // namespace

const DhtMessage& empty_dht_message()
{
    static const DhtMessage empty;
    return empty;
}

void DhtMessage::parse(const unsigned char* bytes, size_t length)
{
    static const std::vector<const char*> kValuePaths = {"a\0v\0", "r\0v\0"};
    const unsigned char* value_start = nullptr;
    const unsigned char* value_end = nullptr;
    const unsigned char* end =
        BencEntity::parse_with_element_ranges(bytes, root_, bytes + length, kValuePaths, &value_start, &value_end);
    if (end == nullptr || root_.type != BencEntity::kDict) return;
    parsed = true;
    const auto* top = static_cast<const BencodedDict*>(&root_);

    const DhtBytes y = string_of(top, "y");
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
    if (value_start != nullptr && value_end != nullptr && value_end >= value_start) {
        value.data = value_start;
        value.length = size_t(value_end - value_start);
    }

    if (kind == kDhtReply) {
        reply = top->get_dict("r");
        if (reply == nullptr) {
            kind = kDhtUnknownMessage;
            return;
        }
        const DhtBytes rid = string_of(reply, "id");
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
    has_arguments = arguments_valid = arguments != nullptr;
    if (!query_name.present()) return;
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
        if (signature.present() && signature.length != 64) arguments_valid = false;
        if (key.present() && key.length != 32) arguments_valid = false;
    }
}
