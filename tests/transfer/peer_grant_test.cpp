// Peer fetches with transfer grants: loopback peers that refuse an old grant
// (401), and a stand-in controller that answers refresh requests through the
// session's inbound frame handling.
#include <chrono>
#include <string>
#include <vector>

#include <re2/re2.h>
#include <gtest/gtest.h>

#include "core/process_state.hpp"
#include "transfer/grant_refresh.hpp"
#include "transfer/peer_fetch.hpp"
#include "transfer/plan_fixture.hpp"

namespace tamber_worker::transfer {
namespace {

using testing::kPlanRevision;
using testing::peer_source;
using testing::PlanBench;
using testing::planned_sha256;

// The server then wants this exact header value, so a grant with any other text is refused.
testing::RangeServerFaults grant_required(std::string grant) {
    testing::RangeServerFaults faults;
    faults.required_authorization = "Bearer " + std::move(grant);
    return faults;
}

// The id must be the one from the worker's request, as it ties the answer to the fetch waiting for
// it.
json::Value grant_answer(const std::string& request_id, std::string grant) {
    json::Value payload = json::Value::object();
    payload["requestId"] = request_id;
    payload["grant"] = std::move(grant);
    return payload;
}

// The expected strings show that only ASCII letters, digits and the slash stay as they are; even
// '-', '_', '.' and '~' are encoded. Encoding works on bytes, so the two UTF-8 bytes of an
// accented letter become two escapes, %C3%A9.
TEST(PeerPaths, PercentEncodingAndTheFileUrl) {
    struct Case {
        const char* path;
        const char* encoded;
    };
    for (const Case& sample : {Case{"model.safetensors", "model%2Esafetensors"},
                               Case{"a-b_c.d/e f/x~y", "a%2Db%5Fc%2Ed/e%20f/x%7Ey"},
                               Case{"\xc3\xa9t\xc3\xa9/Z9", "%C3%A9t%C3%A9/Z9"}}) {
        EXPECT_EQ(percent_encode_path(sample.path), sample.encoded) << sample.path;
    }
    // Trailing slashes of the base are dropped and a single one is put back, so "/m///" and
    // "a/b.bin" join as "/m/a/b%2Ebin". Only the file path is encoded, not the base.
    EXPECT_EQ(peer_file_url("http://10.0.0.2:8301/m///", "a/b.bin"), "http://10.0.0.2:8301/m/a/b%2Ebin");
    EXPECT_EQ(peer_file_url("http://10.0.0.2:8301", "x"), "http://10.0.0.2:8301/x");
}

// Both files name the same node, repository and revision and start with the same old grant, so the
// renewal made for one has to serve the other as well.
TEST(PeerGrantRefresh, OneRefreshServesEveryFileOfTheGrant) {
    PlanBench bench;
    auto& first = bench.serve("first.bin", 400000, 51);
    auto& second = bench.serve("second.bin", 300000, 52);
    first.server->set_faults(grant_required("fresh"));
    second.server->set_faults(grant_required("fresh"));
    // The answering thread has to be running before the plan starts, because execute blocks this
    // thread until the fetches are done.
    bench.answer_grant_refreshes([](const std::string& id) { return grant_answer(id, "fresh"); });

    protocol::ModelSourcePlan plan{{
        planned_sha256("first.bin", first, {peer_source(first.server->url("/"), "stale", "node-b")}),
        planned_sha256("second.bin", second, {peer_source(second.server->url("/"), "stale", "node-b")}),
    }};
    auto result = bench.execute(bench.request(plan));
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(*result, "peer");
    EXPECT_EQ(testing::sha256_of_file(bench.snapshot() / "first.bin"), first.sha256());
    EXPECT_EQ(testing::sha256_of_file(bench.snapshot() / "second.bin"), second.sha256());

    // No marker is needed here, unlike in activities(): the controller thread reads the same
    // drained messages, so a request it has answered is already among them.
    const auto requests = bench.refresh_requests();
    ASSERT_EQ(requests.size(), 1u);
    const json::Value& payload = requests[0].payload;
    std::vector<std::string> keys;
    for (const auto& item : payload.items()) keys.push_back(item.key());
    // Comparing vectors checks the order of the keys as well as their presence, and rules out
    // extra keys.
    EXPECT_EQ(keys, (std::vector<std::string>{"requestId", "sourceNodeId", "kind", "hfRepo", "revision"}));
    EXPECT_EQ(payload["sourceNodeId"], "node-b");
    EXPECT_EQ(payload["kind"], "models");
    EXPECT_EQ(payload["hfRepo"], "org/model");
    EXPECT_EQ(payload["revision"], kPlanRevision);
    // The id travels twice, in the message envelope and in the payload, and the two have to agree.
    EXPECT_EQ(requests[0].request_id, payload["requestId"].get<std::string>());
    EXPECT_TRUE(RE2::FullMatch(payload["requestId"].get<std::string>(), R"(node-7-grant-\d+-\d+)"));

    // Each peer refused the old grant and then served the new one.
    for (const auto* served : {&first, &second}) {
        const auto seen = served->server->requests();
        // The number of range requests per file is left open; only the first and the last are
        // checked for the grant they carried.
        ASSERT_GE(seen.size(), 2u);
        EXPECT_EQ(seen.front().authorization, "Bearer stale");
        EXPECT_EQ(seen.back().authorization, "Bearer fresh");
    }
    // Activity rows name the peer by its node.
    EXPECT_EQ(bench.activities().back()["sources"][0]["source"], "node-b");
}

// Both cases end in category 11, while a refusal of an untracked grant, tested below, gives 8.
TEST(PeerGrantRefresh, RefusalsOfTheControllerAndOfThePeer) {
    struct Case {
        const char* name;
        std::function<json::Value(const std::string&)> answer;
        std::string attempt;
        std::uint8_t category;
    };
    const std::vector<Case> cases = {
        {"controller refuses",
         [](const std::string& id) {
             json::Value payload = json::Value::object();
             payload["requestId"] = id;
             // An answer with "error" in place of "grant" is a refusal, and its text reaches the
             // plan's error behind the "peer: " prefix.
             payload["error"] = "grant revoked";
             return payload;
         },
         "peer: grant revoked", 11},
        {"peer refuses the renewed grant too", [](const std::string& id) { return grant_answer(id, "also-old"); },
         "peer: peer transfer grant rejected", 11},
    };
    for (const Case& sample : cases) {
        SCOPED_TRACE(sample.name);
        PlanBench bench;
        auto& served = bench.serve("w.bin", 1000, 61);
        // The server accepts only "fresh", so in the second case the renewed "also-old" is refused
        // just like "stale" was.
        served.server->set_faults(grant_required("fresh"));
        bench.answer_grant_refreshes(sample.answer);
        // The third argument, the source node, is what makes the grant tracked; without it no
        // refresh would be requested and neither answer would be used.
        protocol::ModelSourcePlan plan{{planned_sha256("w.bin", served, {peer_source(served.server->url(), "stale", "n")})}};
        auto result = bench.execute(bench.request(plan));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display(), "all assigned sources failed for w.bin (" + sample.attempt + ")");
        EXPECT_EQ(plan_failure_category(result.error()), sample.category);
    }
}

TEST(PeerGrantRefresh, WithoutATrackedGrantARefusalIsFinal) {
    PlanBench bench;
    auto& served = bench.serve("w.bin", 1000, 71);
    served.server->set_faults(grant_required("fresh"));
    // No "source": the grant is not tracked, and any URL scheme is left to the download.
    protocol::ModelSourcePlan plan{{planned_sha256("w.bin", served, {peer_source(served.server->url(), "stale")})}};
    auto result = bench.execute(bench.request(plan));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "all assigned sources failed for w.bin (peer: peer transfer grant rejected)");
    EXPECT_EQ(plan_failure_category(result.error()), 8);
    // No controller thread is started in this test, so a request sent by mistake would stay
    // unanswered; this check shows that none was sent.
    EXPECT_TRUE(bench.refresh_requests().empty());
}

// The source node "n" makes both peers tracked, which is what brings in the URL check.
TEST(PeerGrantRefresh, TrackedPeersMustUsePlainHttp) {
    for (const auto& [base, text] : std::vector<std::pair<std::string, std::string>>{
             {"https://127.0.0.1:1/m", "peer model source must use plain HTTP"},
             {"no scheme at all", "peer model source URL is invalid"}}) {
        PlanBench bench;
        // Nothing is served here, so the entry is written by hand. Its size and digest are mere
        // fillers, as the attempt has to fail on the URL before any content matters.
        protocol::ModelSourcePlan plan{
            {{"w.bin", 10, {protocol::ModelFileIntegrity::Sha256{std::string(64, 'a')}}, {peer_source(base, "g", "n")}}}};
        auto result = bench.execute(bench.request(plan));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display(), "all assigned sources failed for w.bin (peer: " + text + ")");
    }
}

// These cases call request_grant_refresh directly, with no plan and no controller, so each outcome
// depends only on the grant state and the queue.
TEST(PeerGrantRefresh, WaitingEndsByTimeoutOrAtOnceOnAClosedSession) {
    test_support::RunningRuntime runtime;
    // The registry is shared by the whole process, so the test compares its size before and after
    // instead of expecting zero.
    const std::size_t pending_before = core::grant_refresh_registry().size();
    {
        auto channel = router::make_outbound_queue(runtime.executor());
        auto context = test_support::make_context(runtime, channel.sender);
        PeerGrantState state("node-b", "registry", std::nullopt, std::nullopt, "old");
        // The short limit replaces the default wait. The receiver stays open, so the request can
        // be queued, but nobody answers it.
        auto waited = runtime.run(request_grant_refresh(state, "old", *context, std::chrono::milliseconds(200)));
        ASSERT_FALSE(waited);
        EXPECT_EQ(waited.error().kind, FetchError::Kind::Grant);
        EXPECT_EQ(waited.error().display(), "controller timed out refreshing the peer grant");
        // The request went out without the keys an image grant leaves absent.
        auto sent = channel.receiver.try_receive();
        ASSERT_TRUE(sent);
        EXPECT_FALSE(sent->payload.contains("hfRepo"));
        EXPECT_FALSE(sent->payload.contains("revision"));
        // A failed refresh must leave the stored grant as it was.
        EXPECT_EQ(state.current_grant(), "old");
    }
    {
        auto channel = router::make_outbound_queue(runtime.executor());
        auto context = test_support::make_context(runtime, channel.sender);
        // Closing the receiving end first makes the send itself fail, which has to end the call at
        // once and with a different error than the timeout.
        channel.receiver.close();
        PeerGrantState state("node-b", "models", "org/model", kPlanRevision, "old");
        // The default 15 s wait would be useless: nothing can answer.
        auto waited = runtime.run(request_grant_refresh(state, "old", *context));
        ASSERT_FALSE(waited);
        EXPECT_EQ(waited.error().display(), "controller session closed before the grant refresh was sent");
        // Engine image staging asks the same way.
        auto shared_state = std::make_shared<PeerGrantState>("node-b", "registry", std::nullopt, std::nullopt, "old");
        // This route reports its error as plain text, not as a FetchError, so the message is
        // compared without display().
        auto image_grant = runtime.run(controller_grant_refresher()(shared_state, "old", *context));
        ASSERT_FALSE(image_grant);
        EXPECT_EQ(image_grant.error(), "controller session closed before the grant refresh was sent");
    }
    {
        // A grant renewed by another fetch meanwhile is taken without asking.
        auto channel = router::make_outbound_queue(runtime.executor());
        auto context = test_support::make_context(runtime, channel.sender);
        // The state already holds "newer" while the caller reports "old" as refused. The mismatch
        // shows that a renewal has happened, so the stored grant is returned and nothing is
        // queued.
        PeerGrantState state("node-b", "models", "org/model", kPlanRevision, "newer");
        auto waited = runtime.run(request_grant_refresh(state, "old", *context));
        ASSERT_TRUE(waited);
        EXPECT_EQ(*waited, "newer");
        EXPECT_FALSE(channel.receiver.try_receive());
    }
    // Timeout, failed send and early return must all leave no pending entry behind, or abandoned
    // waits would pile up in the registry.
    EXPECT_EQ(core::grant_refresh_registry().size(), pending_before);
}

}  // namespace
}  // namespace tamber_worker::transfer
