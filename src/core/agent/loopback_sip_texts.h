#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The texts of the requests the agent writes to the core, and the small readers it uses on
// what comes back. Nothing here touches a socket, so every byte can be checked in tests.
namespace vmccore {

// "sip:127.0.0.1:PORT" in the server form; "sip:USER@127.0.0.1" or "sip:USER@127.0.0.1:PORT"
// otherwise (no port when it is 0 or below). Cut to 1023 characters.
std::string MakeLoopbackSipUri(std::string_view user, int port, bool serverForm);

// Pieces between separators, empty ones kept; a text without the separator is one piece.
std::vector<std::string> SplitString(std::string_view text, char separator);
// The elements with the separator between them.
std::string JoinStrings(const std::vector<std::string>& list, char separator);

// Leading decimal digits kept to 32 bits (wrapping); 0 when there are none.
std::uint32_t read_u32_prefix(std::string_view text);
// Leading blanks, an optional sign and decimal digits; 0 when nothing is readable. Saturates.
std::int64_t read_i64_prefix(std::string_view text);
// A whole unsigned decimal number below 2^32, or false.
bool read_u32_exact(std::string_view text, std::uint32_t& value);

// A contact text cut to the user: the part between the first ":" and the first "@" when both
// exist in that order, else the whole text.
std::string cut_contact(std::string_view text);

// What one request needs beyond the agent's fixed parts.
struct request_ids {
    std::string branch;   // Via branch, "z9hG4bK" included
    std::string from_tag;
    std::string call_id;
};

// The Allow header value: the methods the agent accepts.
inline constexpr std::string_view agent_allow = "INVITE, ACK, BYE, CANCEL, OPTIONS, MESSAGE, WHISPER, NOTIFY";

struct outgoing_message {
    std::string text;
    std::string contact;  // public key, 64 hexadecimal digits
    std::string user;
    std::uint64_t message_id = 0;
    bool relay_allowed = true;
    std::vector<std::string> image_ids;
    std::vector<std::string> image_keys;
    std::vector<std::uint32_t> image_sizes;
    std::uint16_t whisper_timeout = 0;
    std::int64_t created = 0;  // milliseconds since 1970, already not 0
};

// local_sip_port is the port the account names (0: none); via_port the socket's real port.
std::string register_text(std::string_view user, bool do_register, int local_sip_port, int via_port,
                          int communicator_port, const request_ids& ids);
std::string subscribe_text(std::string_view user, std::string_view contact, bool subscribe, int local_sip_port,
                           int via_port, int communicator_port, const request_ids& ids);
std::string options_text(std::string_view user, int local_sip_port, int via_port, int communicator_port,
                         const request_ids& ids);
std::string message_text(const outgoing_message& message, std::int32_t cseq, int local_sip_port, int via_port,
                         int communicator_port, const request_ids& ids);

}  // namespace vmccore
