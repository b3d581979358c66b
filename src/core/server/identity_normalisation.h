#pragma once

#include <set>
#include <string>

// Identities reach the registration server and the find hashes only in one canonical
// form: "phone:+<digits>" or "email:<lower-cased address>", so that one number or
// address always gives the same bytes. Refusals are logged with their reason.

// The international calling codes a phone number may begin with; none is a prefix of
// another.
extern const std::set<int> calling_codes;

// True when valid; the text is then replaced by its canonical form, else left unchanged.
bool normalize_identity(std::string& identity);

// "+", separators allowed, a known calling code; one trunk zero after the code is
// dropped. On false the value may be left part-way changed.
bool normalize_phone_number(std::string& number);

// Lower-cases the address in place (also when it then fails); true when valid.
bool validate_email_address(std::string& address);
