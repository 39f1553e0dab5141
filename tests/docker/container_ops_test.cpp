// The container requests of the Docker Engine API client against the
// stand-in engine: what they send, what they read of the replies, and how a
// refusal reads.
#include <chrono>

#include <gtest/gtest.h>

#include "docker/engine_api.hpp"
#include "support/config_fixtures.hpp"
#include "support/docker_engine_stub.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::docker {
namespace {

using namespace std::chrono_literals;
using testing::DockerEngineStub;

// Runs the client's container requests against a stub engine listening on a Unix socket in a
// temporary directory. Each test scripts a reply for a path, has the runtime run a client call to
// its end, and then checks the decoded value, the error, or the requests the stub recorded. The
// fixture's members are built in the order they are declared, so the directory comes first, then
// the stub whose socket lies in it, and the client last, since it takes the stub's socket path.
class ContainerRequestsTest : public ::testing::Test {
protected:
    testing::TempDir dir;
    DockerEngineStub stub{dir / "docker.sock"};
    test_support::RunningRuntime runtime{2, 1};
    DockerClient client{stub.socket_path(), 2s};
};

// The calls run one after another, so the indexes into the recorded requests follow the order of
// the calls. In "a b/../x" the space becomes %20 and the slashes %2F; left as they are, the
// slashes would split the id into path segments and ".." could lead to another endpoint.
TEST_F(ContainerRequestsTest, EachRequestGoesToItsPathWithNamesAndIdsEscaped) {
    // Scripted without the query: the request carries "?name=..." and still gets this reply.
    stub.script_json("/containers/create", R"({"Id":"c0ffee","Warnings":null})");
    stub.script("/containers/a%20b%2F..%2Fx/start", {204, ""});
    stub.script("/containers/a%20b%2F..%2Fx/stop", {204, ""});
    stub.script("/containers/a%20b%2F..%2Fx", {204, ""});

    const json::Value body = json::Value{{"Image", "busybox"}};
    // Unescaped, the "&" would end the name at "recipe-x" and start a second query parameter,
    // "y=1".
    auto created = runtime.run(client.create_container("recipe-x&y=1", body));
    ASSERT_TRUE(created.has_value()) << created.error().text();
    EXPECT_EQ(*created, "c0ffee");
    EXPECT_TRUE(runtime.run(client.start_container("a b/../x")).has_value());
    EXPECT_TRUE(runtime.run(client.stop_container("a b/../x")).has_value());
    EXPECT_TRUE(runtime.run(client.remove_container("a b/../x", false)).has_value());

    const auto requests = stub.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].method + " " + requests[0].target, "POST /containers/create?name=recipe-x%26y%3D1");
    // The name travels in the query alone; the body is the caller's JSON and nothing more.
    EXPECT_EQ(requests[0].body, R"({"Image":"busybox"})");
    EXPECT_EQ(requests[1].method + " " + requests[1].target, "POST /containers/a%20b%2F..%2Fx/start");
    // The engine's own grace period: no "t".
    EXPECT_EQ(requests[2].method + " " + requests[2].target, "POST /containers/a%20b%2F..%2Fx/stop");
    EXPECT_EQ(requests[3].method + " " + requests[3].target,
              "DELETE /containers/a%20b%2F..%2Fx?force=false&v=false&link=false");
}

// The error's kind separates a reply that refuses (Status) from a successful one whose body cannot
// be used (Decode).
TEST_F(ContainerRequestsTest, RefusalsAndRepliesThatDoNotDecodeAreErrors) {
    stub.script("/containers/create", {409, R"({"message":"Conflict. The container name is already in use"})"});
    auto conflict = runtime.run(client.create_container("recipe-1", json::Value::object()));
    ASSERT_FALSE(conflict.has_value());
    EXPECT_EQ(conflict.error().kind(), DockerError::Kind::Status);
    EXPECT_EQ(conflict.error().text(),
              "Docker Engine answered 409 to /containers/create?name=recipe-1: Conflict. The container name is "
              "already in use");

    // Replaces the 409 scripted above. The body is valid JSON, but without an Id there is no
    // container to hand back, so it counts as undecodable.
    stub.script_json("/containers/create", R"({"Warnings":[]})");
    auto no_id = runtime.run(client.create_container("recipe-1", json::Value::object()));
    ASSERT_FALSE(no_id.has_value());
    EXPECT_EQ(no_id.error().kind(), DockerError::Kind::Decode);

    // Stopping a container that already stopped is what was asked for.
    stub.script("/containers/gone/stop", {304, ""});
    EXPECT_TRUE(runtime.run(client.stop_container("gone")).has_value());
    stub.script("/containers/none/stop", {404, R"({"message":"No such container: none"})"});
    auto missing = runtime.run(client.stop_container("none"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().status(), 404u);

    // State is an object in the engine's replies; a string in its place fails the whole inspection
    // instead of reading as an empty state.
    stub.script_json("/containers/odd/json", R"({"State":"running"})");
    auto odd = runtime.run(client.inspect_container("odd"));
    ASSERT_FALSE(odd.has_value());
    EXPECT_EQ(odd.error().kind(), DockerError::Kind::Decode);
}

TEST_F(ContainerRequestsTest, InspectionReadsStateConfigurationAndAddressesEachOnlyWhenSent) {
    stub.script_json("/containers/full/json", R"({
        "Id":"full","Name":"/recipe-1",
        "State":{"Status":"exited","Running":false,"OOMKilled":true,"ExitCode":137,"Pid":0},
        "Config":{"Cmd":["--port","8001"],"Env":["A=1"],"Tty":false,"Labels":{"k":"v"}},
        "NetworkSettings":{"IPAddress":"","Networks":{"backend":{"IPAddress":"10.0.0.5"},"none":null}}})");
    auto full = runtime.run(client.inspect_container("full"));
    ASSERT_TRUE(full.has_value()) << full.error().text();
    EXPECT_EQ(full->state->running, false);
    EXPECT_EQ(full->state->oom_killed, true);
    EXPECT_EQ(full->state->exit_code, 137);
    EXPECT_EQ(full->config->cmd, (std::vector<std::string>{"--port", "8001"}));
    EXPECT_EQ(full->config->env, (std::vector<std::string>{"A=1"}));
    EXPECT_EQ(full->network_settings->networks.at("backend"), "10.0.0.5");
    // A network sent as null keeps its name in the map, with an empty address.
    EXPECT_EQ(full->network_settings->networks.at("none"), "");

    // An empty State reads as not running with no exit code, so a missing code is never taken for
    // a successful 0. Null lists become empty ones, and an absent NetworkSettings stays nullopt.
    stub.script_json("/containers/bare/json", R"({"Id":"bare","State":{},"Config":{"Cmd":null,"Env":null}})");
    auto bare = runtime.run(client.inspect_container("bare"));
    ASSERT_TRUE(bare.has_value()) << bare.error().text();
    EXPECT_EQ(bare->state->running, false);
    EXPECT_EQ(bare->state->exit_code, std::nullopt);
    EXPECT_TRUE(bare->config->cmd.empty());
    EXPECT_TRUE(bare->config->env.empty());
    EXPECT_EQ(bare->network_settings, std::nullopt);
}

TEST_F(ContainerRequestsTest, LogsAreTakenOutOfTheirFramesUnlessTheContainerHasATty) {
    // The explicit length keeps the zero bytes, at the first of which a plain literal would end.
    // It is 22: two headers of 8 bytes, each followed by 3 bytes of text. A header's first byte
    // names the stream, 1 for stdout and 2 for stderr.
    const std::string framed = std::string("\x01\0\0\0\0\0\0\x03ok\n\x02\0\0\0\0\0\0\x04\xff!\n", 22);
    stub.script("/containers/c1/logs", {200, framed});
    auto logs = runtime.run(client.container_logs("c1", 200, false));
    ASSERT_TRUE(logs.has_value()) << logs.error().text();
    // Invalid UTF-8 is replaced, not passed on.
    EXPECT_EQ(*logs, "ok\n\xEF\xBF\xBD!\n");
    // With follow=false the engine ends the reply after the last line; following would hold it
    // open while the container runs.
    EXPECT_EQ(stub.requests().back().target,
              "/containers/c1/logs?stdout=true&stderr=true&follow=false&timestamps=false&since=0&until=0&tail=200");

    // With a TTY the engine sends bare text. Read as frames, the first 8 bytes, "plain ou", would
    // be lost as a header.
    stub.script("/containers/t1/logs", {200, "plain output\n"});
    auto tty = runtime.run(client.container_logs("t1", 5, true));
    ASSERT_TRUE(tty.has_value());
    EXPECT_EQ(*tty, "plain output\n");
}

}  // namespace
}  // namespace tamber_worker::docker
