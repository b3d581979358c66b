#pragma once

#include <optional>
#include <string>
#include <vector>

// What the application asks of the phone-number library, so that its headers stay in one
// source file. Safe to call from any thread.
namespace tavlo::phone_numbers {

// The number in E.164 form ("+", calling code, national number), parsed with `region` (a
// two-letter region code) as the default region; nullopt when it cannot be parsed or
// formatted.
std::optional<std::string> formatE164(const std::string& number, const std::string& region);

struct Region {
    std::string code;  // two-letter region code, as the library names it
    int callingCode = 0;
};

// Every geographic region the library has metadata for, in no particular order.
std::vector<Region> supportedRegions();

}  // namespace tavlo::phone_numbers
