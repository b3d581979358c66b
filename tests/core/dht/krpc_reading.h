/*
 * Turns every field of a DhtMessage into one line of "name=value " pairs in a fixed order. Two
 * readings of the same datagram can then be compared with a single string equality, and a mismatch
 * shows which field differs. Byte fields print as their length, a colon and their content, while
 * absent ones print as "-", so an absent field never equals a present empty one ("0:").
 */
#pragma once

#include <string>

#include "core/dht/krpc_message.h"

namespace dht_test {

// Every field of a read message as text, so that two readings of one datagram compare whole.
inline std::string reading_of(const DhtMessage& m)
{
    // Absent fields print "-"; present ones print length:content, so bytes of equal text but
    // different length still differ.
    auto bytes = [](const DhtBytes& b) {
        return b.present() ? std::to_string(b.length) + ":" + std::string(reinterpret_cast<const char*>(b.data), b.length)
                           : std::string("-");
    };
    std::string out;
    // Appends one "name=value " pair; the trailing space separates fields.
    auto field = [&](const char* name, const std::string& value) {
        out += name;
        out += '=';
        out += value;
        out += ' ';
    };
    // Flags and integers go through std::to_string, so a bool prints as 0 or 1.
    field("parsed", std::to_string(m.parsed));
    field("kind", std::to_string(m.kind));
    field("query", std::to_string(m.query));
    field("t", bytes(m.transaction));
    field("v", bytes(m.version));
    field("ip", bytes(m.reported_ip));
    field("ro", std::to_string(m.read_only));
    field("q", bytes(m.query_name));
    field("has_a", std::to_string(m.has_arguments));
    field("valid", std::to_string(m.arguments_valid));
    field("id", bytes(m.id));
    field("target", bytes(m.target));
    field("name", bytes(m.name));
    field("scrape", std::to_string(m.scrape));
    field("noseed", std::to_string(m.noseed));
    field("port", std::to_string(m.port));
    field("seed", std::to_string(m.seed));
    field("implied_port", std::to_string(m.implied_port));
    field("token", bytes(m.token));
    field("vote", std::to_string(m.vote));
    field("has_seq", std::to_string(m.has_sequence));
    field("seq", std::to_string(m.sequence));
    field("has_cas", std::to_string(m.has_cas));
    field("cas", std::to_string(m.cas));
    field("sig", bytes(m.signature));
    field("k", bytes(m.key));
    field("salt", bytes(m.salt));
    field("value", bytes(m.value));
    field("nodes", bytes(m.nodes));
    field("error", std::to_string(m.error_code));
    field("error_text", bytes(m.error_text));
    field("datagram_kind", std::to_string(m.datagram_kind));
    return out;
}

}  // namespace dht_test
