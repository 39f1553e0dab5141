/*
 * Checks how an engine is asked for the name of the model it serves, and how a free host port is
 * found. The name is first parsed from plain bodies, then fetched over HTTP from a loopback server
 * whose reply changes between probes; a failed probe gives an empty optional, not an error. The
 * port scan runs against sockets the test really holds and searches upwards from the given port.
 */
#include "engine/served_model.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/host_port.hpp"
#include "support/loopback_http.hpp"
#include "support/loopback_port.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::engine {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackHttpServer;

TEST(ServedModelName, OnlyATextIdOfTheFirstListedModelCounts) {
    // An empty id is still a name, "", and differs from having none. A number is not turned into
    // text.
    const struct {
        std::string body;
        std::optional<std::string> name;
    } cases[] = {
        {R"({"object":"list","data":[{"id":"org/m","object":"model"},{"id":"other"}]})", "org/m"},
        {R"({"data":[{"id":""}]})", ""},
        {R"({"data":[]})", std::nullopt},
        {R"({"data":[{"id":7}]})", std::nullopt},
        {R"({"data":["org/m"]})", std::nullopt},
        {R"({"data":{"id":"org/m"}})", std::nullopt},
        {R"([{"id":"org/m"}])", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(served_model_name_from_body(c.body), c.name) << c.body;
}

TEST(ServedModelName, AskedOnceOfTheEngineAndNullForEveryFailure) {
    test_support::RunningRuntime runtime(1, 1);
    LoopbackHttpServer engine({.status = 200, .body = R"({"data":[{"id":"served"}]})"});
    EXPECT_EQ(runtime.run(probe_served_model_name("127.0.0.1", engine.port())), "served");
    ASSERT_EQ(engine.requests().size(), 1u);
    EXPECT_TRUE(engine.requests().front().starts_with("GET /v1/models HTTP/1.1")) << engine.requests().front();

    // The body is still a good answer, so the status alone must reject it.
    engine.set_reply({.status = 500, .body = R"({"data":[{"id":"served"}]})"});
    EXPECT_EQ(runtime.run(probe_served_model_name("127.0.0.1", engine.port())), std::nullopt);
    engine.set_reply({.status = 200, .body = R"({"data":[{"id":"served"}]})", .delay = 1500ms});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(runtime.run(probe_served_model_name("127.0.0.1", engine.port(), 300ms)), std::nullopt);
    // The bound lies below the 1500 ms delay, so passing means the probe gave up by itself and did
    // not wait for the late reply.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1400ms) << "the time-out bounds the whole request";
    // One request per probe: the good one, the 500 and the timed-out one.
    EXPECT_EQ(engine.requests().size(), 3u) << "no retry";

    // Nothing listens there.
    const auto closed = find_free_host_port(40000);
    ASSERT_TRUE(closed);
    EXPECT_EQ(runtime.run(probe_served_model_name("127.0.0.1", *closed)), std::nullopt);
}

TEST(HostPortScan, SkipsTakenPortsAndNeverTries65535) {
    const auto first = find_free_host_port(41000);
    ASSERT_TRUE(first);
    const int held = test_support::hold_loopback_port(*first);
    ASSERT_GE(held, 0);
    // The scan starts at the held port itself, so it has to step over it.
    const auto next = find_free_host_port(*first);
    ::close(held);
    ASSERT_TRUE(next);
    EXPECT_GT(*next, *first) << "a port listened on by loopback alone is taken for every address";

    // At the top of the range only 65533 and 65534 are tried.
    std::vector<int> top;
    for (std::uint16_t port : {65533, 65534}) top.push_back(test_support::hold_loopback_port(port));
    // Another program may already own one of the two ports. The hold then fails, and the test
    // makes no claim about the scan's result.
    const bool both_held = top[0] >= 0 && top[1] >= 0;
    const auto none = find_free_host_port(65533);
    for (int fd : top) {
        if (fd >= 0) ::close(fd);
    }
    if (both_held) {
        EXPECT_EQ(none, std::nullopt);
    }
    // Starting at 65535 leaves nothing to try, so there is no result even if that port is free.
    EXPECT_EQ(find_free_host_port(65535), std::nullopt);
}

}  // namespace
}  // namespace tamber_worker::engine
