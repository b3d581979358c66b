/*
 * Wraps the shared phone-number utility. formatE164 parses a number against a default region and
 * formats it in E.164. It rejects any parse error and any result that has no leading plus or no
 * national digits. supportedRegions pairs each region code with its calling code.
 */
#include "Core/Formatters/phone_numbers.h"

#include <phonenumbers/phonenumber.pb.h>
#include <phonenumbers/phonenumberutil.h>

#include <set>

namespace tavlo::phone_numbers {

using i18n::phonenumbers::PhoneNumber;
using i18n::phonenumbers::PhoneNumberUtil;

std::optional<std::string> formatE164(const std::string& number, const std::string& region)
{
    const PhoneNumberUtil* util = PhoneNumberUtil::GetInstance();
    PhoneNumber parsed;
    if (util->Parse(number, region, &parsed) != PhoneNumberUtil::NO_PARSING_ERROR) return std::nullopt;
    std::string formatted;
    util->Format(parsed, PhoneNumberUtil::E164, &formatted);
    // The library formats whatever it parsed; a number without national digits is no number.
    if (formatted.size() < 2 || formatted[0] != '+' || !parsed.has_national_number()) return std::nullopt;
    return formatted;
}

std::vector<Region> supportedRegions()
{
    const PhoneNumberUtil* util = PhoneNumberUtil::GetInstance();
    // Because a std::set holds the codes, the vector comes out in ascending code order.
    std::set<std::string> codes;
    util->GetSupportedRegions(&codes);
    std::vector<Region> regions;
    regions.reserve(codes.size());
    for (const std::string& code : codes) regions.push_back({code, util->GetCountryCodeForRegion(code)});
    return regions;
}

}  // namespace tavlo::phone_numbers
