/*
 * Checks how PresenceModel maps a status string to a numeric status, and when it tells its
 * delegate. The case list feeds setStatusWithString a run of strings, checking the kept string and
 * the status after each one. The delegate's recorded list then shows it heard only the changes of
 * the numeric status.
 */
#include "Models/presence_model.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace {

// Records each status the model reports, in order, so the test can see repeats and skipped calls.
class CountingDelegate final : public PresenceModelDelegate {
public:
    void presence(const PresenceModel&, std::int64_t status) override { told.push_back(status); }
    std::vector<std::int64_t> told;
};

TEST(PresenceModel, OnlyExactlyOpenIsOnlineAndTheDelegateHearsOnlyChanges)
{
    PresenceModel presence;
    auto delegate = std::make_shared<CountingDelegate>();
    presence.setDelegate(delegate);
    EXPECT_EQ(presence.status(), 0);

    struct Case {
        std::optional<QString> text;
        std::int64_t status;
    };
    // Only exactly "open" gives 1; other case, a trailing space, other words and no string all
    // give 0. The calls go 0→1, then no call for the repeat, then 1→0, no calls while it stays 0,
    // and 0→1 at the end, giving {1, 0, 1}.
    for (const Case& c : {Case{QStringLiteral("open"), 1}, Case{QStringLiteral("open"), 1}, Case{QStringLiteral("Open"), 0},
                          Case{QStringLiteral("closed"), 0}, Case{QStringLiteral("open "), 0}, Case{std::nullopt, 0},
                          Case{QStringLiteral("open"), 1}}) {
        presence.setStatusWithString(c.text);
        EXPECT_EQ(presence.statusString(), c.text);
        EXPECT_EQ(presence.status(), c.status) << c.text.value_or("(none)").toStdString();
    }
    EXPECT_EQ(delegate->told, (std::vector<std::int64_t>{1, 0, 1}));

    presence.setContactPublicKey(QStringLiteral("ab"));
    EXPECT_EQ(presence.description(), "ab is open.\n");
    // The test held the only owning pointer, so this destroys the delegate before the next status
    // change.
    delegate.reset();
    presence.setStatus(0);  // a delegate that is gone is not called
    EXPECT_EQ(presence.status(), 0);
}

}  // namespace
