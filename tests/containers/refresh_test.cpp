/*
 * Checks how GPU indices are read from a container's inspect document, and how the claims are
 * brought in line with the containers an engine lists. The fixture puts a real client in front of
 * a stub engine on a socket: a test scripts the replies, runs a pass with reconcile() and reads
 * the claims. Replies have to be scripted before the pass that needs them, and a second pass works
 * on the claims the first one left.
 */
#include "containers/refresh.hpp"

#include <gtest/gtest.h>

#include "support/config_fixtures.hpp"
#include "support/docker_engine_stub.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::containers {
namespace {

using testing::DockerEngineStub;

// "0" and "+1" read as 0 and 1, while 4294967296 is 2^32, one more than 32 bits hold, and is
// dropped like the UUID and "x". The driver does not matter, so the 3 counts. A request without
// ids adds nothing.
TEST(DeviceRequestGpuIndices, TakesEveryNumericDeviceIdOfEveryRequest) {
    const auto inspect = json::parse(R"({"HostConfig":{"DeviceRequests":[
        {"Driver":"nvidia","DeviceIDs":["0","+1","GPU-9f0e","4294967296","x"]},
        {"Driver":"other","Capabilities":[["gpu"]],"DeviceIDs":["3"]},
        {"Driver":"nvidia","Count":-1}]}})");
    ASSERT_TRUE(inspect);
    EXPECT_EQ(device_request_gpu_indices(*inspect), (std::vector<std::uint32_t>{0, 1, 3}));
    EXPECT_TRUE(device_request_gpu_indices(*json::parse(R"({"HostConfig":{"DeviceRequests":null}})")).empty());
    EXPECT_TRUE(device_request_gpu_indices(*json::parse(R"({"Id":"x"})")).empty());
}

class Reconciliation : public ::testing::Test {
protected:
    // The engine reports names with a leading slash, so the listing adds it.
    static std::string listing(const std::vector<std::pair<std::string, std::string>>& containers) {
        json::Value list = json::Value::array();
        for (const auto& [id, name] : containers) list.push_back({{"Id", id}, {"Names", {"/" + name}}});
        return json::dump(list);
    }

    void reconcile() { runtime_.run(reconcile_gpu_claims(client_, claims_)); }

    // The folder comes before the stub and the client, which both use the socket in it.
    testing::TempDir dir_;
    DockerEngineStub stub_{dir_ / "docker.sock"};
    docker::DockerClient client_{dir_ / "docker.sock", std::chrono::seconds(5)};
    test_support::RunningRuntime runtime_{1, 1};
    engine::GpuClaims claims_;
};

TEST_F(Reconciliation, AdoptsRunningEnginesAndEndsOnlyWhatItAdopted) {
    stub_.script_json("/containers/json", listing({{"aaa", "recipe-a"}, {"bbb", "recipe-b"}, {"web", "web-1"}, {"ccc", "infer-c"}}));
    stub_.script_json("/containers/aaa/json", R"({"HostConfig":{"DeviceRequests":[{"DeviceIDs":["1","0","1"]}]}})");
    stub_.script_json("/containers/bbb/json", R"({"HostConfig":{"DeviceRequests":[{"DeviceIDs":["GPU-abc"]}]}})");
    stub_.script_json("/containers/web/json", R"({"HostConfig":{"DeviceRequests":[{"DeviceIDs":["5"]}]}})");
    claims_.insert("ccc", {7}, true);        // recorded at launch: never inspected, never ended here
    claims_.insert("process-1", {4}, true);  // a host process: not a container at all
    reconcile();

    auto all = claims_.claims();
    // The ids "1","0","1" end up sorted and without the duplicate. The false marks a claim as
    // adopted, not recorded at launch, and that is what lets a later pass end it.
    EXPECT_EQ(all.at("aaa"), (engine::GpuClaim{{0, 1}, std::nullopt, false}));
    EXPECT_FALSE(all.contains("bbb")) << "GPU UUIDs are not indices";
    EXPECT_FALSE(all.contains("web")) << "not an engine container";
    for (const auto& request : stub_.requests()) EXPECT_NE(request.target, "/containers/ccc/json");

    // The engines stop: the adopted claim ends, the launch's own stays held.
    stub_.script_json("/containers/json", "[]");
    reconcile();
    all = claims_.claims();
    ASSERT_TRUE(all.at("aaa").released_at);
    const auto ended_at = *all.at("aaa").released_at;
    EXPECT_FALSE(all.at("ccc").released_at);
    EXPECT_FALSE(all.at("process-1").released_at);

    // Running again, an ended claim is neither re-adopted nor changed.
    stub_.script_json("/containers/json", listing({{"aaa", "recipe-a"}}));
    reconcile();
    EXPECT_EQ(claims_.claims().at("aaa").released_at, ended_at);
}

// The claim is inserted as an adopted one, which an empty listing would end. An error reply must
// not be taken for an empty listing.
TEST_F(Reconciliation, AFailedListingChangesNothing) {
    claims_.insert("aaa", {0}, false);
    stub_.script("/containers/json", {500, R"({"message":"busy"})"});
    reconcile();
    EXPECT_FALSE(claims_.claims().at("aaa").released_at);
}

}  // namespace
}  // namespace tamber_worker::containers
