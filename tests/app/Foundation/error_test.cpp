/*
 * Checks three foundation helpers. errorWithResponseCode turns a response code into an optional
 * error. The completion-handler macro refuses an empty handler with an invalid_argument that names
 * the handler type. SharedInstance builds one object from a factory on first use and lets a test
 * swap that object out. The SharedInstance tests each build their own slot, so no state passes
 * between tests.
 */
#include "Foundation/error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Foundation/completion_handlers.h"
#include "Foundation/shared_instance.h"

namespace {

// Zero is the only code that gives no error; the list covers negative codes and both ends of the
// 64-bit range, so a sign or extreme value cannot turn a code into success.
TEST(Error, ResponseCodeZeroIsSuccessAndEveryOtherCodeAnErrorWithThatCode)
{
    const std::int64_t codes[] = {1, -1, 2, 404, 480, std::numeric_limits<std::int64_t>::max(),
                                  std::numeric_limits<std::int64_t>::min()};
    EXPECT_FALSE(errorWithResponseCode(SIPClientServiceErrorDomain, 0).has_value());
    for (std::int64_t code : codes) {
        // The domain passed in becomes the error's domain text, the code is kept exactly as given,
        // and userInfo stays empty.
        const OptionalError error = errorWithResponseCode(CommunicatorServiceErrorDomain, code);
        ASSERT_TRUE(error.has_value()) << code;
        EXPECT_EQ(error->domain, QString("com.velmora.tavlo.CommunicatorServiceErrorDomain")) << code;
        EXPECT_EQ(error->code, code);
        EXPECT_TRUE(error->userInfo.isEmpty());
    }
}

TEST(CompletionHandlers, AMissingHandlerIsRefusedWithTheTypesName)
{
    struct Case {
        std::function<void()> call;
        const char* reason;
    };
    // Each case passes a default-constructed, empty handler; the expected message is the fixed
    // prefix followed by the type name exactly as written in the macro's first argument.
    const Case cases[] = {
        {[] { TAVLO_REQUIRE_COMPLETION_HANDLER(SIPClientServiceHandler, SIPClientServiceHandler()); },
         "Must pass in a completion handler of type: SIPClientServiceHandler"},
        {[] { TAVLO_REQUIRE_COMPLETION_HANDLER(SIPClientServiceHandlerWithError, SIPClientServiceHandlerWithError()); },
         "Must pass in a completion handler of type: SIPClientServiceHandlerWithError"},
        {[] {
             TAVLO_REQUIRE_COMPLETION_HANDLER(SIPClientServiceHandlerWithCallIDAndError,
                                              SIPClientServiceHandlerWithCallIDAndError());
         },
         "Must pass in a completion handler of type: SIPClientServiceHandlerWithCallIDAndError"},
        {[] {
             TAVLO_REQUIRE_COMPLETION_HANDLER(SIPClientServiceHandlerWithVolumeAndError,
                                              SIPClientServiceHandlerWithVolumeAndError());
         },
         "Must pass in a completion handler of type: SIPClientServiceHandlerWithVolumeAndError"},
        {[] {
             TAVLO_REQUIRE_COMPLETION_HANDLER(CommunicatorServiceHandlerWithPublicKeys,
                                              CommunicatorServiceHandlerWithPublicKeys());
         },
         "Must pass in a completion handler of type: CommunicatorServiceHandlerWithPublicKeys"},
    };
    // A call that returns instead of throwing is recorded as a failure; any exception other than
    // invalid_argument escapes the catch and fails the test.
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "no exception for: " << c.reason;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.reason);
        }
    }
    // A non-empty lambda of the matching signature must pass without throwing.
    EXPECT_NO_THROW(TAVLO_REQUIRE_COMPLETION_HANDLER(SIPClientServiceHandler, [] {}));
    EXPECT_NO_THROW(TAVLO_REQUIRE_COMPLETION_HANDLER(SIPClientServiceHandlerWithError, [](const OptionalError&) {}));
}

// Two implementations with different answers let the tests tell the factory-made object (1) from a
// replacement (2).
struct Service {
    virtual ~Service() = default;
    virtual int answer() const = 0;
};
struct RealService : Service {
    int answer() const override { return 1; }
};
struct FakeService : Service {
    int answer() const override { return 2; }
};

TEST(SharedInstance, MadeOnceEvenWhenFirstAskedFromManyThreads)
{
    std::atomic<int> made{0};
    SharedInstance<Service> slot([&] {
        ++made;
        return std::make_shared<RealService>();
    });
    std::vector<std::thread> threads;
    std::vector<std::shared_ptr<Service>> seen(8);
    // Eight threads call get at about the same time; each writes only its own element of seen, so
    // the vector needs no lock.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = slot.get(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(made.load(), 1);
    for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
}

TEST(SharedInstance, TestsReplaceItAndAnEmptyReplacementMakesAFreshOne)
{
    int made = 0;
    SharedInstance<Service> slot([&] {
        ++made;
        return std::make_shared<RealService>();
    });
    const std::shared_ptr<Service> before = slot.get();
    slot.replace(std::make_shared<FakeService>());
    EXPECT_EQ(slot.get()->answer(), 2);
    EXPECT_EQ(before->answer(), 1);  // a holder keeps what it got
    // An empty replacement clears the slot, so the next get runs the factory again and made goes
    // from 1 to 2.
    slot.replace(nullptr);
    EXPECT_EQ(slot.get()->answer(), 1);
    EXPECT_EQ(made, 2);
}

}  // namespace
