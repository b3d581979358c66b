/*
 * Checks normalize_identity, which rewrites a "phone:" or "email:" identity in place into a
 * canonical form. When it refuses an input instead, it returns false, leaves the string as given
 * and logs a reason. A log_capture object installs a log hook for the length of each case, so what
 * was logged can be compared. The tests cover a table of inputs, repeat normalisation, keeping
 * refused values out of the log, the shape of the calling_codes set, and the in-place lower-casing
 * done by validate_email_address.
 */
#include "core/server/identity_normalisation.h"

#include "core/foundation/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

using testing::HasSubstr;

// Collects every log message, one per line, while it is alive. The mutex keeps hook calls and
// text() from touching the string at the same time.
class log_capture {
public:
    log_capture()
    {
        set_log_hook([this](log_level, std::string_view message) {
            std::lock_guard<std::mutex> lock(mutex_);
            text_ += std::string(message) + "\n";
        });
    }
    // Clears the hook so nothing keeps calling into a destroyed capture through the captured this.
    ~log_capture() { set_log_hook({}); }
    std::string text()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }

private:
    std::mutex mutex_;
    std::string text_;
};

// A null normalised means a refusal is expected. logged need only be a substring of what was
// written.
struct identity_case {
    const char* input;
    const char* normalised;  // nullptr: refused
    const char* logged;      // part of the refusal's log line
};

TEST(identity_normalisation, canonical_forms_and_refusals)
{
    // Worked examples: "+44 00 12" becomes "+44012", so only one zero is dropped. "+358 40 123"
    // shows a three-digit calling code, and a bare "+44" is accepted. The form group shows the
    // type must be lower-case phone or email, followed by exactly one colon.
    const identity_case cases[] = {
        // Separators go, one trunk zero after the calling code goes.
        {"phone:+44 (0)20 7946-0958", "phone:+442079460958", nullptr},
        {"phone:+1 (555) 123.45,67", "phone:+15551234567", nullptr},
        {"phone:+44 00 12", "phone:+44012", nullptr},
        {"phone:+1 0555", "phone:+1555", nullptr},
        {"phone:+44", "phone:+44", nullptr},
        {"phone:+358 40 123", "phone:+35840123", nullptr},
        {"email:Alice.Smith@Example.COM", "email:alice.smith@example.com", nullptr},
        {"email:a+tag@sub.example.org", "email:a+tag@sub.example.org", nullptr},
        // Phone refusals.
        {"phone:+", nullptr, "Country code was either not provided or is invalid."},
        {"phone:+-", nullptr, "Country code was either not provided or is invalid."},
        {"phone:+999 123", nullptr, "Country code was either not provided or is invalid."},
        {"phone:0044123", nullptr, "missing + prefix of phone number"},
        {"phone:", nullptr, "empty phone number"},
        {"phone:+1 555 abc", nullptr, "contains non-numeric characters"},
        // E-mail refusals.
        {"email:a@example.c", nullptr, "does not conform to the standard email address format"},
        {"email:a@examplecom", nullptr, "does not conform to the standard email address format"},
        {"email:@example.com", nullptr, "does not conform to the standard email address format"},
        {"email:a@.example.com", nullptr, "does not conform to the standard email address format"},
        {"email:a..b@example.com", nullptr, "cannot contain two consecutive periods"},
        {"email:a@b@example.com", nullptr, "does not contain an at-sign"},
        {"email:example.com", nullptr, "does not contain an at-sign"},
        {"email:a b@example.com", nullptr, "contains illegal characters"},
        {"email:", nullptr, "empty email address"},
        // Form refusals.
        {"phone:+44:12", nullptr, "The input id must be in the format of"},
        {"phone::+4412", nullptr, "The input id must be in the format of"},
        {"PHONE:+4412", nullptr, "The input id must be in the format of"},
        {"fax:+4412", nullptr, "The input id must be in the format of"},
        {"+4412", nullptr, "The input id must be in the format of"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        log_capture log;
        std::string identity = c.input;
        const bool valid = normalize_identity(identity);
        if (c.normalised) {
            EXPECT_TRUE(valid);
            EXPECT_EQ(identity, c.normalised);
            // A successful normalisation must log nothing at all.
            EXPECT_EQ(log.text(), "");
        } else {
            EXPECT_FALSE(valid);
            // A refusal leaves the string byte for byte as it came in.
            EXPECT_EQ(identity, c.input);
            EXPECT_THAT(log.text(), HasSubstr(c.logged));
        }
    }
}

TEST(identity_normalisation, normalising_twice_changes_nothing)
{
    // Normalised output has nothing left to strip, so a second pass must return it unchanged. For
    // example, +442079460958 has no trunk zero after 44.
    for (std::string identity : {"phone:+44 (0)20 7946 0958", "email:Bob@Example.org"}) {
        ASSERT_TRUE(normalize_identity(identity));
        std::string again = identity;
        ASSERT_TRUE(normalize_identity(again));
        EXPECT_EQ(again, identity);
    }
}

TEST(identity_normalisation, refusals_never_log_the_whole_value)
{
    // Refusals may log a reason, but never the subscriber digits or the local part of the address,
    // in either letter case.
    log_capture log;
    std::string phone = "phone:+999 5550123";
    std::string email = "email:Secret.Person@example";
    EXPECT_FALSE(normalize_identity(phone));
    EXPECT_FALSE(normalize_identity(email));
    const std::string text = log.text();
    EXPECT_THAT(text, testing::Not(HasSubstr("5550123")));
    EXPECT_THAT(text, testing::Not(HasSubstr("secret.person")));
    EXPECT_THAT(text, testing::Not(HasSubstr("Secret.Person")));
}

TEST(identity_normalisation, calling_codes_are_complete_and_prefix_free)
{
    // The set must hold 212 codes. For each code the inner loop drops trailing digits: 358 checks
    // 35, then 3. None of these may be in the set, so reading digits left to right can match at
    // most one code.
    EXPECT_EQ(calling_codes.size(), 212u);
    for (int code : calling_codes) {
        for (int shorter = code / 10; shorter > 0; shorter /= 10) {
            EXPECT_EQ(calling_codes.count(shorter), 0u) << shorter << " is a prefix of " << code;
        }
    }
}

TEST(identity_normalisation, email_is_lower_cased_even_when_refused)
{
    // Unlike normalize_identity, which keeps a refused input unchanged, validate_email_address
    // lower-cases the whole address even when it returns false.
    std::string address = "BAD..Address@Example.COM";
    EXPECT_FALSE(validate_email_address(address));
    EXPECT_EQ(address, "bad..address@example.com");
}

}  // namespace
