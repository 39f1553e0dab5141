#include "containers/health_check.hpp"

#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "support/loopback_http.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::containers {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackHttpServer;

class HealthCheck : public ::testing::Test {
protected:
    router::CommandResult check(json::Value payload) { return runtime_.run(run_health_check(std::move(payload), 50ms)); }

    test_support::RunningRuntime runtime_{1, 1};
};

TEST_F(HealthCheck, ASuccessEndsAtOnceWithNoData) {
    LoopbackHttpServer service({204, ""});
    const auto result = check({{"port", service.port()}, {"path", "/health"}, {"timeoutMs", 60000}});
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_TRUE(result->is_null());
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_TRUE(service.requests()[0].starts_with("GET /health HTTP/1.1")) << service.requests()[0];

    const auto array_form = check(json::Value::array({service.port(), "/ready", 0}));
    EXPECT_TRUE(array_form) << "the array form holds the three values in order";
}

TEST_F(HealthCheck, NoSuccessBeforeTheDeadlineIsATimeOut) {
    LoopbackHttpServer unhealthy({503, "starting"});
    const struct {
        std::string path;
        std::uint64_t timeout_ms;
        std::size_t at_least;
        std::size_t at_most;
    } cases[] = {
        {"/health", 0, 1, 1},      // exactly one attempt
        // Attempts every 50 ms until the deadline has passed; long enough that
        // a loaded machine still fits a second attempt.
        {"/health", 1000, 2, 21},
        {"health", 0, 0, 0},       // runs into the port: no request is ever made
    };
    for (const auto& c : cases) {
        const auto before = unhealthy.requests().size();
        const auto result = check({{"port", unhealthy.port()}, {"path", c.path}, {"timeoutMs", c.timeout_ms}});
        ASSERT_FALSE(result) << c.path;
        EXPECT_EQ(result.error().display(),
                  fmt::format("health check on port {}{} timed out after {}ms", unhealthy.port(), c.path, c.timeout_ms));
        const auto made = unhealthy.requests().size() - before;
        EXPECT_GE(made, c.at_least) << c.path << " " << c.timeout_ms;
        EXPECT_LE(made, c.at_most) << c.path << " " << c.timeout_ms;
    }
}

TEST_F(HealthCheck, FailedAttemptsAreRetriedUntilASuccessHoweverLongTheTimeout) {
    // Among them a timeout too long for the clock's arithmetic and one above
    // every signed 64-bit count.
    for (const std::uint64_t timeout_ms :
         {std::uint64_t{60000}, std::uint64_t{9'300'000'000'000}, std::numeric_limits<std::uint64_t>::max()}) {
        LoopbackHttpServer service({503, "starting"});
        // The service turns healthy once it has refused two attempts.
        std::jthread recovery([&service](std::stop_token stop) {
            while (!stop.stop_requested() && service.requests().size() < 2) std::this_thread::sleep_for(5ms);
            service.set_reply({200, "up"});
        });
        const auto result = check({{"port", service.port()}, {"path", "/health"}, {"timeoutMs", timeout_ms}});
        recovery.request_stop();
        recovery.join();
        ASSERT_TRUE(result) << timeout_ms << ": " << result.error().display();
        EXPECT_TRUE(result->is_null());
        EXPECT_GE(service.requests().size(), 3u) << timeout_ms;
    }
}

TEST_F(HealthCheck, PayloadsThatDoNotReadAreRefused) {
    for (const json::Value& payload :
         {json::Value{{"port", 70000}, {"path", "/"}, {"timeoutMs", 1}}, json::Value{{"port", -1}, {"path", "/"}, {"timeoutMs", 1}},
          json::Value{{"port", 80}, {"path", "/"}, {"timeoutMs", 1.5}}, json::Value{{"port", 80}, {"path", "/"}},
          json::Value::array({80, "/"})}) {
        const auto result = check(payload);
        ASSERT_FALSE(result) << payload;
        EXPECT_TRUE(result.error().display().starts_with("bad payload: ")) << result.error().display();
    }
}

}  // namespace
}  // namespace tamber_worker::containers
