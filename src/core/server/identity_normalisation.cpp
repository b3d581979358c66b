/*
 * Turns user-entered identities into the canonical "phone:+digits" or "email:lower-case" form.
 * normalize_identity splits the text at ':', hands the value to the phone or e-mail routine and
 * writes the prefix and the changed value back only when that routine succeeds. The phone routine
 * strips separators and requires the digits to begin with a code from calling_codes, a set
 * expanded once from inclusive ranges. The e-mail routine lower-cases the address and then checks
 * its characters, its single at-sign, doubled periods and the labels of its domain. Values shown
 * in log lines pass through masked_identity.
 */
#include "core/server/identity_normalisation.h"

#include "core/foundation/log.h"
#include "core/settings/masked_identity.h"

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// Expands each inclusive pair into every code inside it, so {30, 34} gives 30, 31, 32, 33 and 34.
std::set<int> make_calling_codes()
{
    const std::initializer_list<std::pair<int, int>> ranges = {
        {1, 1},     {7, 7},     {20, 20},   {27, 27},   {30, 34},   {36, 36},   {39, 41},   {43, 49},
        {51, 58},   {60, 66},   {81, 82},   {84, 84},   {86, 86},   {90, 95},   {98, 98},   {212, 213},
        {216, 216}, {218, 218}, {220, 258}, {260, 269}, {290, 291}, {297, 299}, {350, 359}, {370, 378},
        {380, 381}, {385, 387}, {389, 389}, {420, 421}, {423, 423}, {500, 509}, {590, 599}, {670, 670},
        {672, 692}, {808, 808}, {850, 850}, {852, 853}, {855, 856}, {870, 874}, {878, 878}, {880, 881},
        {886, 886}, {960, 968}, {970, 977}, {992, 996}, {998, 998},
    };
    std::set<int> codes;
    for (const auto& [first, last] : ranges) {
        for (int code = first; code <= last; ++code) codes.insert(code);
    }
    return codes;
}

// Lower case only: validate_email_address lower-cases the address before checking it against this
// set.
constexpr std::string_view email_characters = "0123456789abcdefghijklmnopqrstuvwxyz@.!#$%&'*+-/=?^_`{|}~";
// Characters dropped from a phone number before the digit check; '+' is among them, so the leading
// plus is removed here and put back once the code is recognised.
constexpr std::string_view phone_separators = "()+- .,";

// Keeps empty pieces: "a..b" split at '.' gives "a", "" and "b", and an empty text gives one empty
// piece, so a domain such as ".com" or "x." shows an empty label.
std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        // When at is npos, at - start wraps to a huge count and substr takes the rest of the text.
        parts.push_back(text.substr(start, at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

// Refusals name the value only masked: it is someone's number or address.
std::string masked(const char* kind, const std::string& value)
{
    // Masks the value in the same "kind:value" form used for whole identities.
    return masked_identity(std::string(kind) + ":" + value);
}

}  // namespace

const std::set<int> calling_codes = make_calling_codes();

bool normalize_phone_number(std::string& number)
{
    if (number.empty()) {
        log_error("empty phone number");
        return false;
    }
    if (number[0] != '+') {
        log_error("missing + prefix of phone number \"%s\"", masked("phone", number).c_str());
        return false;
    }
    // Example: "+1 (555) 010-2000" becomes "15550102000"; dots and commas are dropped as well.
    std::erase_if(number, [](char c) { return phone_separators.find(c) != std::string_view::npos; });
    // Any other character, letters included, refuses the number, which is then logged in its
    // stripped form.
    if (!std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        log_error("Phone number provided, \"%s\" contains non-numeric characters.\r\n",
                  masked("phone", number).c_str());
        return false;
    }
    // Tries 1-, 2- and 3-digit prefixes in that order and takes the first one that is a known
    // code.
    for (std::size_t length = 1; length <= 3; ++length) {
        int code = 0;
        // Reads only the first length digits, capped at the number's length: for "4420..." the
        // tries are 4, then 44, and 44 is in the set.
        for (std::size_t i = 0; i < length && i < number.size(); ++i) code = code * 10 + (number[i] - '0');
        if (!calling_codes.count(code)) continue;
        const std::size_t code_digits = std::min(length, number.size());
        // Drops one trunk zero right after the code: "44020..." becomes "4420...". A number made
        // of the code alone has nothing after it to drop.
        if (code_digits < number.size() && number[code_digits] == '0') number.erase(code_digits, 1);
        // Puts back the plus that was stripped with the separators, giving "+4420...".
        number.insert(number.begin(), '+');
        return true;
    }
    // Also reached when nothing is left after stripping, since the code then stays 0 and 0 is not
    // in the set.
    log_error("Country code was either not provided or is invalid.\r\n");
    return false;
}

bool validate_email_address(std::string& address)
{
    if (address.empty()) {
        log_error("empty email address\r\n");
        return false;
    }
    for (char& c : address) {
        // Folds ASCII letters only; bytes outside ASCII are left as they are and then fail the
        // character check.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // Masked once, after lower-casing, and reused by every refusal below.
    const std::string shown = masked("email", address);
    if (!std::all_of(address.begin(), address.end(),
                     [](char c) { return email_characters.find(c) != std::string_view::npos; })) {
        log_error("The email address provided, %s contains illegal characters.\r\n", shown.c_str());
        return false;
    }
    // Exactly one at-sign is required, so both none and two fail here.
    if (std::count(address.begin(), address.end(), '@') != 1) {
        log_error("The email address provided, %s does not contain an at-sign.\r\n", shown.c_str());
        return false;
    }
    if (address.find("..") != std::string::npos) {
        log_error("The email address provided, %s cannot contain two consecutive periods.\r\n", shown.c_str());
        return false;
    }
    const std::size_t at = address.find('@');
    const std::vector<std::string> labels = split(address.substr(at + 1), '.');
    const bool conforms = at > 0 && labels.size() >= 2 &&
                          std::none_of(labels.begin(), labels.end(), [](const std::string& l) { return l.empty(); }) &&
                          labels.back().size() >= 2;
    if (!conforms) {
        log_error("The email address provided, %s does not conform to the standard email address format.\r\n",
                  shown.c_str());
        return false;
    }
    return true;
}

bool normalize_identity(std::string& identity)
{
    // A value that itself holds ':' gives more than two parts and is refused.
    const std::vector<std::string> parts = split(identity, ':');
    if (parts.size() != 2 || (parts[0] != "phone" && parts[0] != "email")) {
        log_error("ERROR: Invalid input. The input id must be in the format of: phone:<your phone number> or "
                  "email:<your email address>");
        return false;
    }
    // Works on a copy, so identity is left untouched on any refusal.
    std::string value = parts[1];
    if (parts[0] == "phone") {
        if (!normalize_phone_number(value)) {
            log_error("ERROR: Invalid phone number \"%s\".", masked("phone", value).c_str());
            return false;
        }
    } else if (!validate_email_address(value)) {
        log_error("ERROR: Invalid email address \"%s\".", masked("email", value).c_str());
        return false;
    }
    identity = parts[0] + ":" + value;
    return true;
}
