/*
 * Tests reports of call ratings to the statistics endpoint. The fixture turns statistics on and
 * points them at a plain HTTP server. That server always replies with HTTP 200, but its body
 * carries a response code taken from status, so a test can change status to see the call's result
 * follow the body.
 */
#include "api_fixture.h"

#include "core/api/libcommunicator.h"
#include "support/plain_http_server.h"

#include <atomic>

namespace {

class statistics_calls_test : public api_test {
protected:
    void SetUp() override
    {
        api_test::SetUp();
        core_config config = current_core_config();
        config.statistics = true;
        config.statistics_url = endpoint.base_url();
        set_core_config(config);
    }

    // The endpoints say in the body whether they took the event.
    std::atomic<int> status{200};
    tavlo::test::plain_http_server endpoint{[this](const tavlo::test::plain_request&) {
        return tavlo::test::plain_reply{200, "{\"response_code\":" + std::to_string(status.load()) + "}"};
    }};
};

TEST_F(statistics_calls_test, a_rating_is_sent_and_its_answer_becomes_the_code)
{
    EXPECT_EQ(communicator_report_call_rating("4"), 0);
    ASSERT_GE(endpoint.request_count(), 1u);
    EXPECT_NE(endpoint.requests()[0].body.find("\"rating\":4"), std::string::npos);

    status = 500;
    // A 500 in the body gives 2, although the HTTP status is still 200.
    EXPECT_EQ(communicator_report_call_rating("4"), 2);
}

TEST_F(statistics_calls_test, the_applications_rating_object_is_sent_as_it_is)
{
    endpoint.clear_records();
    EXPECT_EQ(communicator_report_call_rating("{\"callRating\":3}"), 0);
    ASSERT_GE(endpoint.request_count(), 1u);
    EXPECT_NE(endpoint.requests()[0].body.find("\"rating\":{\"callRating\":3}"), std::string::npos);
}

TEST_F(statistics_calls_test, a_rating_that_is_not_a_number_is_not_sent)
{
    endpoint.clear_records();
    // A rating with extra JSON after the number is refused with 2 and sends nothing.
    EXPECT_EQ(communicator_report_call_rating("4, \"UUID\":\"x\""), 2);
    EXPECT_EQ(endpoint.request_count(), 0u);
}

}  // namespace
