// The Docker Engine API client against the stand-in engine: the requests it
// sends, the reply fields it reads, and every way a daemon can fail it.
#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "docker/engine_api.hpp"
#include "support/config_fixtures.hpp"
#include "support/docker_engine_stub.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::docker {
namespace {

using namespace std::chrono_literals;
using testing::DockerEngineStub;
using Behaviour = DockerEngineStub::Reply::Behaviour;

// Checks the engine client's listings, inspection, system information and failures against a stub
// engine on a socket in a temporary directory, and then the free functions that find the socket
// and judge container names. A fixture test scripts the stub's reply for a path, has the runtime
// run one client call, and compares the result or the recorded request. Members are built in
// declaration order: the stub needs the directory for its socket, and the client needs the stub's
// socket path. The client's second argument is its time limit for a request.
class DockerClientTest : public ::testing::Test {
protected:
    testing::TempDir dir;
    DockerEngineStub stub{dir / "docker.sock"};
    test_support::RunningRuntime runtime{2, 1};
    DockerClient client{stub.socket_path(), 2s};
};

TEST_F(DockerClientTest, PingAsksForThePingPath) {
    stub.script("/_ping", {200, "OK"});
    EXPECT_TRUE(runtime.run(client.ping()).has_value());
    ASSERT_EQ(stub.requests().size(), 1u);
    EXPECT_EQ(stub.requests()[0].method, "GET");
    EXPECT_EQ(stub.requests()[0].target, "/_ping");
}

// The first entry carries fields the client has no use for, such as Mounts and HostConfig, which
// must not make decoding fail. The second one leaves Image out altogether and sends null for its
// collections, and the listing as a whole must still decode.
TEST_F(DockerClientTest, ContainerListingReadsTheFieldsTheWorkerUsesAndIgnoresTheRest) {
    stub.script("/containers/json", {200, R"([
        {"Id":"abc","Names":["/recipe-1","/alias"],"Image":"vllm:v0.8.5","ImageID":"sha256:1",
         "Labels":{"k":"v"},"State":"running","Status":"Up 2 minutes","Created":1,
         "Ports":[{"IP":"127.0.0.1","PrivatePort":8000,"PublicPort":18000,"Type":"tcp"},
                  {"PrivatePort":9000,"Type":"tcp"}],
         "HostConfig":{"NetworkMode":"default"},"Mounts":[]},
        {"Id":"def","Names":null,"Labels":null,"Ports":null,"State":"exited"}
    ])"});
    auto listing = runtime.run(client.list_containers(false));
    ASSERT_TRUE(listing.has_value()) << listing.error().text();
    ASSERT_EQ(listing->size(), 2u);
    const ContainerSummary& first = (*listing)[0];
    EXPECT_EQ(first.id, "abc");
    EXPECT_EQ(first.names, (std::vector<std::string>{"/recipe-1", "/alias"}));
    EXPECT_EQ(first.image, "vllm:v0.8.5");
    EXPECT_EQ(first.labels.at("k"), "v");
    EXPECT_EQ(first.state, "running");
    ASSERT_EQ(first.ports.size(), 2u);
    EXPECT_EQ(first.ports[0].ip, "127.0.0.1");
    EXPECT_EQ(first.ports[0].private_port, 8000);
    EXPECT_EQ(first.ports[0].public_port, 18000);
    EXPECT_EQ(first.ports[0].type, "tcp");
    // A port that is not published on the host comes without IP and PublicPort. Both stay nullopt,
    // so that it cannot be mistaken for one published on port 0.
    EXPECT_EQ(first.ports[1].ip, std::nullopt);
    EXPECT_EQ(first.ports[1].public_port, std::nullopt);
    // The engine writes null for empty collections.
    const ContainerSummary& second = (*listing)[1];
    EXPECT_TRUE(second.names.empty());
    EXPECT_TRUE(second.labels.empty());
    EXPECT_TRUE(second.ports.empty());
}

// The engine lists running containers by default, so false sends no query at all, and only true
// adds all=true.
TEST_F(DockerClientTest, ListingsAskForEveryStateOrTheRunningOnes) {
    // One scripted reply serves both container listings below: it stays in place until the path is
    // scripted again.
    stub.script("/containers/json", {200, "[]"});
    stub.script("/images/json", {200, "[]"});
    ASSERT_TRUE(runtime.run(client.list_containers(true)).has_value());
    ASSERT_TRUE(runtime.run(client.list_containers(false)).has_value());
    ASSERT_TRUE(runtime.run(client.list_images()).has_value());
    const auto requests = stub.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, "/containers/json?all=true&size=false");
    EXPECT_EQ(requests[1].target, "/containers/json");
    EXPECT_EQ(requests[2].target, "/images/json");
}

TEST_F(DockerClientTest, ImageListingReadsTagsDigestsAndSize) {
    stub.script("/images/json", {200, R"([
        {"Id":"sha256:aa","RepoTags":["a:1","a:2"],"RepoDigests":["a@sha256:d"],"Size":-1,"Containers":-1},
        {"Id":"sha256:bb","RepoTags":null,"RepoDigests":null,"Size":12,"Labels":null}
    ])"});
    auto images = runtime.run(client.list_images());
    ASSERT_TRUE(images.has_value()) << images.error().text();
    ASSERT_EQ(images->size(), 2u);
    EXPECT_EQ((*images)[0].id, "sha256:aa");
    EXPECT_EQ((*images)[0].repo_tags, (std::vector<std::string>{"a:1", "a:2"}));
    EXPECT_EQ((*images)[0].repo_digests, (std::vector<std::string>{"a@sha256:d"}));
    // The size is signed and passed on as sent, so -1 survives here; it is the images event that
    // turns negative sizes into 0.
    EXPECT_EQ((*images)[0].size, -1);
    EXPECT_TRUE((*images)[1].repo_tags.empty());
    EXPECT_EQ((*images)[1].size, 12);
}

// Addresses come from two places in the reply: the top-level IPAddress, and one for each entry
// under Networks.
TEST_F(DockerClientTest, InspectionGivesTheContainersAddressesAndEscapesTheId) {
    stub.script("/containers/c1/json", {200, R"({"Id":"c1","NetworkSettings":{"IPAddress":"172.17.0.2",
        "Networks":{"bridge":{"IPAddress":"172.17.0.2"},"backend":{"IPAddress":"10.0.0.5"},"host":null}}})"});
    auto addresses = runtime.run(client.inspect_container_addresses("c1"));
    ASSERT_TRUE(addresses.has_value()) << addresses.error().text();
    EXPECT_EQ(addresses->ip_address, "172.17.0.2");
    EXPECT_EQ(addresses->networks.at("backend"), "10.0.0.5");
    // A null network is still listed, with an empty address, so looking it up by name does not
    // throw.
    EXPECT_EQ(addresses->networks.at("host"), "");

    (void)runtime.run(client.inspect_container_addresses("a b/../x"));
    // No reply is scripted for this id and the result is dropped, because only the target sent
    // matters: the slashes of the id must arrive as %2F, within a single path segment.
    EXPECT_EQ(stub.requests().back().target, "/containers/a%20b%2F..%2Fx/json");
}

TEST_F(DockerClientTest, SystemInformationGivesTheDriverStatus) {
    stub.script("/info", {200, R"({"Driver":"overlayfs","DriverStatus":[["driver-type","io.containerd.snapshotter.v1"]]})"});
    auto info = runtime.run(client.system_info());
    ASSERT_TRUE(info.has_value()) << info.error().text();
    ASSERT_EQ(info->driver_status.size(), 1u);
    // The driver status is a list of rows, each a key followed by its value, so [0][1] is the
    // value of "driver-type".
    EXPECT_EQ(info->driver_status[0][1], "io.containerd.snapshotter.v1");
}

// One way for the daemon to fail, with the error expected of it. The text part need only occur
// somewhere in the error's text, which leaves out details such as the wording of the JSON parser.
struct FailureCase {
    std::string name;
    DockerEngineStub::Reply reply;
    DockerError::Kind kind;
    std::string text_part;
};

// An error status gives Status whatever its body holds: the text quotes the JSON message, or else
// the plain body, and says "no message" when there is nothing but white space to quote. A 200
// whose body is not the expected JSON gives Decode, and a reply that breaks off gives Transport.
TEST_F(DockerClientTest, EveryKindOfDaemonFailureIsAClearError) {
    const std::vector<FailureCase> cases = {
        {"error status with message", {500, R"({"message":"daemon exploded"})"}, DockerError::Kind::Status,
         "Docker Engine answered 500 to /containers/json: daemon exploded"},
        {"error status with a plain body", {404, "not here\n"}, DockerError::Kind::Status,
         "Docker Engine answered 404 to /containers/json: not here"},
        {"error status with an empty message", {500, R"({"message":""})"}, DockerError::Kind::Status,
         "Docker Engine answered 500 to /containers/json: no message"},
        {"error status with a message of white space", {503, R"({"message":" \n"})"}, DockerError::Kind::Status,
         "Docker Engine answered 503 to /containers/json: no message"},
        {"error status without a body", {500, ""}, DockerError::Kind::Status,
         "Docker Engine answered 500 to /containers/json: no message"},
        {"body that is not JSON", {200, "[{\"Id\":"}, DockerError::Kind::Decode,
         "Docker Engine reply to /containers/json does not decode"},
        {"body of the wrong shape", {200, R"({"Id":"x"})"}, DockerError::Kind::Decode, "expected a sequence"},
        {"field of the wrong type", {200, R"([{"Id":5}])"}, DockerError::Kind::Decode, "expected a string"},
        {"body cut short", {200, R"([{"Id":"x"}])", Behaviour::Truncate}, DockerError::Kind::Transport,
         "Docker Engine request /containers/json failed while reading the reply"},
        {"connection closed without reply", {200, "", Behaviour::Close}, DockerError::Kind::Transport,
         "failed while reading the reply"},
    };
    // Every case scripts the same path again and uses the same client, so a failed request must
    // also leave the client fit for the next one.
    for (const FailureCase& failure : cases) {
        SCOPED_TRACE(failure.name);
        stub.script("/containers/json", failure.reply);
        auto listing = runtime.run(client.list_containers(false));
        // The lines below read the error, which is there only if the call failed.
        ASSERT_FALSE(listing.has_value());
        EXPECT_EQ(listing.error().kind(), failure.kind);
        EXPECT_NE(listing.error().text().find(failure.text_part), std::string::npos) << listing.error().text();
    }
}

TEST_F(DockerClientTest, HungDaemonEndsInATimeOut) {
    stub.script("/_ping", {200, "", Behaviour::Hang});
    // A client of its own with a short limit: the fixture's would take two seconds to give up. The
    // limit is also what the error text reports, in milliseconds.
    const DockerClient impatient(stub.socket_path(), 200ms);
    auto pinged = runtime.run(impatient.ping());
    ASSERT_FALSE(pinged.has_value());
    EXPECT_EQ(pinged.error().kind(), DockerError::Kind::Timeout);
    EXPECT_EQ(pinged.error().text(), "Docker Engine request /_ping timed out after 200 ms");
}

TEST_F(DockerClientTest, MissingSocketIsAConnectError) {
    // Nothing listens at this path, and building the client does not mind; the failure comes only
    // with the first request.
    const DockerClient absent(dir / "nothing.sock");
    auto pinged = runtime.run(absent.ping());
    ASSERT_FALSE(pinged.has_value());
    EXPECT_EQ(pinged.error().kind(), DockerError::Kind::Connect);
    EXPECT_NE(pinged.error().text().find("cannot connect to the Docker Engine at " + (dir / "nothing.sock").string()),
              std::string::npos);
}

TEST(ConnectDocker, FollowsOnlyUnixDockerHosts) {
    testing::TempDir dir;
    testing::ScopedEnv env;
    // A plain empty file stands in for the socket. connect_docker accepts it, so a client returned
    // from there does not yet mean that an engine answers.
    const std::filesystem::path socket = dir / "d.sock";
    { std::ofstream touch(socket); }

    env.set("DOCKER_HOST", "unix://" + socket.string());
    auto client = connect_docker();
    ASSERT_TRUE(client.has_value());
    EXPECT_EQ(client->socket_path(), socket);

    env.set("DOCKER_HOST", "unix:///run/user/1000/docker.sock");
    EXPECT_EQ(docker_socket_path(), std::filesystem::path("/run/user/1000/docker.sock"));
    // A TCP address is passed over without an error: the default socket is used, as when the
    // variable is not set.
    env.set("DOCKER_HOST", "tcp://127.0.0.1:2375");
    EXPECT_EQ(docker_socket_path(), std::filesystem::path("/var/run/docker.sock"));
    env.unset("DOCKER_HOST");
    EXPECT_EQ(docker_socket_path(), std::filesystem::path("/var/run/docker.sock"));

    env.set("DOCKER_HOST", "unix://" + (dir / "absent.sock").string());
    auto missing = connect_docker();
    ASSERT_FALSE(missing.has_value());
    // The failure is a router::CommandError, not the client's own DockerError.
    EXPECT_EQ(missing.error().kind(), router::CommandError::Kind::CapabilityUnavailable);
    EXPECT_EQ(missing.error().display(),
              "capability unavailable: docker socket unavailable: Socket not found: " + (dir / "absent.sock").string());
}

// A managed name starts with a known prefix, dash included, after at most one slash. So "infer-"
// counts with nothing after the dash while "infer" does not, case matters, and "//recipe-abc"
// fails because one slash is left over.
TEST(ManagedContainerNames, PrefixTable) {
    struct Case {
        std::string_view name;
        bool managed;
    };
    const std::vector<Case> cases = {
        {"recipe-abc", true},       {"/recipe-abc", true},     {"bench-infer-1", true}, {"engine-test-x", true},
        {"infer-7", true},          {"infer-", true},          {"infer", false},        {"Recipe-abc", false},
        {"my-recipe-abc", false},   {"tmbr-app-web", false},   {"", false},             {"//recipe-abc", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_managed_container(c.name), c.managed) << c.name;
    }
    // This check does not skip the slash: the table above has the same name as managed. The two
    // functions cannot stand in for each other.
    EXPECT_FALSE(is_engine_container_name("/recipe-abc"));
}

// Unlike the prefix check, this drops all leading slashes, so "//recipe-a" gives "recipe-a". A
// name that is empty after that gives nullopt, just as a container without names does.
TEST(ManagedContainerNames, FirstNameDropsEveryLeadingSlash) {
    EXPECT_EQ(first_container_name(ContainerSummary{.names = {"//recipe-a", "/b"}}), "recipe-a");
    EXPECT_EQ(first_container_name(ContainerSummary{.names = {"/"}}), std::nullopt);
    EXPECT_EQ(first_container_name(ContainerSummary{}), std::nullopt);
}

}  // namespace
}  // namespace tamber_worker::docker
