/*
 * Checks how space is freed in a model cache, from both ends. One group starts an advice request
 * as a coroutine, takes the queued message on the controller's side, answers it by the id found in
 * its payload and reads the result from a future. The other group builds hub folders on disk and
 * passes an open descriptor of the hub, with a list of entries, to the filter that picks evictable
 * models and to the function that turns an entry into a candidate. The request tests also expect
 * the advice registry to be empty once a request has ended, whether by answer, timeout or full
 * queue.
 */
#include "cache/eviction.hpp"

#include <fcntl.h>

#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "cache/advice_fixture.hpp"
#include "cache/listing_fixture.hpp"
#include "cache/ownership_marker.hpp"
#include "cache/repo_watch.hpp"
#include "core/process_state.hpp"
#include "router/events.hpp"
#include "cache/target_locks.hpp"
#include "support/enrollment_env.hpp"
#include "util/unique_fd.hpp"

namespace tamber_worker::eviction_advice_tests {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using advice_fixture::ControllerSide;
using testing::TempDir;

using Allowed = std::vector<protocol::EvictionAllowedModel>;

// Starts the request on the controller's runtime and returns at once, so the test thread is free
// to play the controller. The coroutine's result arrives through the future, and calling get()
// blocks until an answer or the end of `wait`. The node id, disk and 2.5 GB are fixed here and
// show up again in the expected payload.
std::future<Allowed> ask(ControllerSide& controller, std::vector<cache::EvictionCandidate> candidates,
                         std::chrono::steady_clock::duration wait) {
    return asio::co_spawn(controller.runtime.io(),
                          cache::request_eviction_advice(controller.context->outbound, "node-7", "/data/models", 2.5,
                                                         std::move(candidates), wait),
                          asio::use_future);
}

TEST(EvictionAdvice, RequestIdsAreUniqueWithinOneMillisecond) {
    const std::string first = cache::next_eviction_request_id("node-7");
    const std::string second = cache::next_eviction_request_id("node-7");
    EXPECT_NE(first, second);
    EXPECT_TRUE(first.starts_with("node-7-"));
    // prefix, milliseconds, counter: the counter grows by one.
    const auto counter = [](const std::string& id) { return std::stoull(id.substr(id.rfind('-') + 1)); };
    // The node id has a hyphen of its own, so the counter is cut after the last one: an id ending
    // in "-12" gives 12. The difference of exactly one holds only while nothing else in the
    // process takes an id between the two calls.
    EXPECT_EQ(counter(second), counter(first) + 1);
}

TEST(EvictionAdvice, RequestCarriesTheCandidatesAndTheAnswerComesBackInOrder) {
    ControllerSide controller;
    auto reply = ask(controller,
                     {{"org/old", std::string(40, 'a'), 4.0, 1700000000, true}, {"org/bare", std::nullopt, 0.5, 17, false}},
                     30s);
    const protocol::WsMessage request = controller.request();
    // The envelope's own id stays empty; the id that pairs an answer with its request travels
    // inside the payload.
    EXPECT_FALSE(request.request_id);
    EXPECT_GT(request.timestamp, 0);
    const std::string id = request.payload["requestId"].get<std::string>();
    EXPECT_TRUE(id.starts_with("node-7-"));
    // Comparing the dumped text pins the key order and number format as well as the values. The
    // second candidate has no revision, and its key is left out rather than written as null.
    EXPECT_EQ(json::dump(request.payload),
              R"({"requestId":")" + id + R"(","diskId":"/data/models","neededGb":2.5,"candidates":[)"
              R"({"hfRepo":"org/old","revision":")" + std::string(40, 'a') +
              R"(","sizeGb":4.0,"lastUsedAt":1700000000,"owned":true},)"
              R"({"hfRepo":"org/bare","sizeGb":0.5,"lastUsedAt":17,"owned":false}]})");

    // An answer for another request changes nothing for this one.
    controller.answer("node-7-0-999999", json::Value::array({{{"hfRepo", "org/old"}}}));
    // The answer lists the two repositories in the reverse of the order sent, so the checks below
    // show that the controller's order is kept, not the request's.
    controller.answer(id, json::Value::array({{{"hfRepo", "org/bare"}}, {{"hfRepo", "org/old"}, {"revision", "r"}}}));
    const Allowed allowed = reply.get();
    ASSERT_EQ(allowed.size(), 2u);
    EXPECT_EQ(allowed[0].hf_repo, "org/bare");
    EXPECT_EQ(allowed[1].revision, "r");
    EXPECT_EQ(core::eviction_advice_registry().size(), 0u);
}

TEST(EvictionAdvice, EmptyAnswerEndsTheWaitAtOnce) {
    ControllerSide controller;
    const auto started = std::chrono::steady_clock::now();
    auto reply = ask(controller, {}, 60s);
    controller.answer(controller.request().payload["requestId"].get<std::string>(), json::Value::array());
    EXPECT_TRUE(reply.get().empty());
    // An empty answer and a timeout both give an empty list, so only the elapsed time tells them
    // apart: under 30 s of a 60 s wait means the answer ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST(EvictionAdvice, UnansweredRequestGivesNothingAndLeavesNoEntry) {
    ControllerSide controller;
    auto reply = ask(controller, {{"org/a", std::nullopt, 1, 1, true}}, 200ms);
    // The id has to be read from the queued message here, because it is needed for the late answer
    // after the wait is over.
    const std::string id = controller.request().payload["requestId"].get<std::string>();
    EXPECT_TRUE(reply.get().empty());
    EXPECT_EQ(core::eviction_advice_registry().size(), 0u);
    // The late answer finds nobody waiting.
    test_support::LogCapture capture;
    controller.answer(id, json::Value::array({{{"hfRepo", "org/a"}}}));
    EXPECT_EQ(test_support::lines_with_message(capture.finish(),
                                               "ignored malformed, unknown or late eviction advice response")
                  .size(),
              1u);
}

TEST(EvictionAdvice, FullQueueSendsNothingAndTheRequestEndsEmpty) {
    test_support::RunningRuntime runtime;
    // With room for one event and nobody draining the receiver, the filler keeps the queue full
    // for the whole test.
    auto channel = router::make_outbound_queue(runtime.executor(), router::OutboundLimits{.event_capacity = 1});
    ASSERT_EQ(channel.sender.try_send(protocol::outbound_message("worker:filler", json::Value::object())),
              router::SendOutcome::Queued);
    test_support::LogCapture capture;
    const Allowed allowed = runtime.run(
        cache::request_eviction_advice(channel.sender, "node-7", "/d", 1.0, {{"org/a", std::nullopt, 1, 1, true}}, 100ms));
    EXPECT_TRUE(allowed.empty());
    // The one message still queued is the filler, so the request neither got in nor pushed it out.
    EXPECT_EQ(channel.receiver.size(), 1u);
    const auto warnings = test_support::lines_with_message(capture.finish(), router::kQueueFullWarning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(core::eviction_advice_registry().size(), 0u);
}

TEST(EvictionCandidates, OwnedUnusedIdleModelsOnly) {
    TempDir root;
    const fs::path hub = root / "hub";
    // The modification time and the size of 3 bytes exist only in the returned entry; the files on
    // disk are not adjusted to match. Ownership, in contrast, is a real marker written to disk.
    auto make = [&hub](const std::string& name, std::int64_t modified, bool owned) {
        listing_fixture::complete_repo(hub, name);
        if (owned) {
            EXPECT_TRUE(cache::write_ownership_marker(hub / name, "{}"));
        }
        return cache::HubModelEntry{name, hub / name, 3, modified};
    };
    const std::vector<cache::HubModelEntry> entries = {
        make("models--org--owned", 100, true),   make("models--org--unowned", 100, false),
        make("models--org--running", 100, true), make("models--org--recent", 500, true),
        make("models--org--staging", 100, true), make("models--org--locked", 100, true),
        make("models--org--own", 100, true),
    };
    // A model counts as in use when a running command line names it; here that rules out
    // org/running.
    const std::vector<std::string> in_use = {"vllm serve org/running --port 8001"};
    const util::UniqueFd held(::open(hub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    ASSERT_TRUE(held.valid());
    auto names = [](const std::vector<cache::HubModelEntry>& chosen) {
        std::vector<std::string> out;
        for (const auto& entry : chosen) out.push_back(entry.name);
        return out;
    };

    // The guard and the permit below must stay alive through the filter calls, since they are what
    // makes these two repositories busy.
    const cache::RepoWatchGuard writing = cache::RepoWatchGuard::acquire("org/staging");
    auto permit = cache::try_hold_model_target(cache::model_target_locks(), "org/locked", cache::ModelTarget::Primary);
    // Two levels are tested: that the call gave a result, and that this result holds a permit.
    ASSERT_TRUE(permit && *permit);
    EXPECT_TRUE(cache::is_repo_busy("models--org--staging"));
    EXPECT_TRUE(cache::is_repo_busy("models--org--locked"));
    EXPECT_FALSE(cache::is_repo_busy("models--org--owned"));

    // Without unmanaged models or a time limit, five of seven drop out: unowned, running, staging,
    // locked, and org/own, which is named in the last argument.
    EXPECT_EQ(names(cache::evictable_entries(held.get(), entries, false, in_use, std::nullopt, "org/own")),
              (std::vector<std::string>{"models--org--owned", "models--org--recent"}));
    // Unmanaged models are now allowed, and the limit of 200 drops the model modified at 500 while
    // those at 100 stay. No repository is excluded by name, so org/own returns. The result follows
    // the order of the input list.
    EXPECT_EQ(names(cache::evictable_entries(held.get(), entries, true, in_use, 200)),
              (std::vector<std::string>{"models--org--owned", "models--org--unowned", "models--org--own"}));

    // Marker files and staging directories beside repositories share the
    // prefix but are never models, even when unmanaged models may go.
    test_support::write_text_file(hub / "models--org--owned.tmbr.manifest.ok", "{}");
    fs::create_directories(hub / "models--org--owned.staging-tmp" / "refs");
    const std::vector<cache::HubModelEntry> beside = {
        {"models--org--owned.tmbr.manifest.ok", hub / "models--org--owned.tmbr.manifest.ok", 2, 1},
        {"models--org--owned.staging-tmp", hub / "models--org--owned.staging-tmp", 0, 1},
    };
    EXPECT_TRUE(cache::evictable_entries(held.get(), beside, true, {}).empty());

    const auto candidate = cache::eviction_candidate_from_entry(entries[0], held.get());
    ASSERT_TRUE(candidate);
    // The name becomes org/owned, the revision comes from refs/main, and 3 bytes are expressed in
    // units of 2^30 bytes, hence the division by 1073741824.
    EXPECT_EQ(*candidate, (cache::EvictionCandidate{"org/owned", std::string(test_support::kRevisionA),
                                                    3.0 / 1073741824.0, 100, true}));
    // Nothing follows the prefix, so no repository name can be formed and no candidate results.
    EXPECT_FALSE(cache::eviction_candidate_from_entry({"models--", hub / "models--", 0, 0}, held.get()));

    // A ref that is a link is not followed: the candidate has no revision.
    const fs::path ref = hub / "models--org--owned" / "refs" / "main";
    // The ref keeps its valid content and is still reachable through the link, so a missing
    // revision can only come from refusing to follow it.
    fs::rename(ref, hub.parent_path() / "elsewhere");
    fs::create_symlink(hub.parent_path() / "elsewhere", ref);
    const auto linked = cache::eviction_candidate_from_entry(entries[0], held.get());
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->revision, std::nullopt);
}

// The sweep holds the primary's hub and reads every entry beneath it: a hub
// whose name was handed to another folder since it was opened, a marker or
// a ref that is a link, are never followed to another folder's answer.
TEST(EvictionCandidates, ReadBeneathTheHeldHubNotItsName) {
    const std::string kRevisionB(40, 'b');
    const std::string name = "models--org--m";
    // The flags up to ref_link describe what is set up on disk; the fields after them are the
    // expected results.
    struct Case {
        const char* what;
        bool held_owned;
        // The hub's name handed to another hub, whose model is owned unless
        // the held one is.
        bool exchanged;
        bool marker_link;
        bool ref_link;
        bool evictable;
        std::optional<std::string> revision;
        bool owned;
    };
    const std::string a(test_support::kRevisionA);
    const Case cases[] = {
        {"hub exchanged, held model not the worker's", false, true, false, false, false, a, false},
        {"hub exchanged, held model the worker's", true, true, false, false, true, a, true},
        {"marker is a link to a worker's marker", false, false, true, false, false, a, false},
        {"ref is a link to a revision", true, false, false, true, true, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir root;
        const fs::path hub = root / "hub";
        listing_fixture::complete_repo(hub, name);
        if (c.held_owned) ASSERT_TRUE(cache::write_ownership_marker(hub / name, "{}"));
        if (c.marker_link) {
            fs::create_directories(root / "other");
            ASSERT_TRUE(cache::write_ownership_marker(root / "other" / name, "{}"));
            // The link sits at the marker's name beside the held model and points to a genuine
            // marker, so following it would make the model look owned.
            fs::create_symlink(root / "other" / (name + ".tmbr.lock"), hub / (name + ".tmbr.lock"));
        }
        if (c.ref_link) {
            test_support::write_text_file(root / "elsewhere", a);
            fs::remove(hub / name / "refs" / "main");
            fs::create_symlink(root / "elsewhere", hub / name / "refs" / "main");
        }
        // The hub must be opened before the exchange below: the descriptor stays with the folder
        // when it is renamed, while the path then leads to the decoy.
        const util::UniqueFd held(::open(hub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        ASSERT_TRUE(held.valid());
        if (c.exchanged) {
            fs::rename(hub, root / "moved");
            test_support::HubRepo decoy(hub, name, kRevisionB);
            // The decoy has the opposite ownership and another revision, so reading through the
            // path instead of the descriptor would give a wrong answer in either exchanged case.
            if (!c.held_owned) ASSERT_TRUE(cache::write_ownership_marker(hub / name, "{}"));
        }
        const std::vector<cache::HubModelEntry> entries = {{name, hub / name, 3, 100}};

        // Unmanaged models are not allowed here, so the entry is chosen exactly when its ownership
        // is recognised beneath the held hub.
        EXPECT_EQ(cache::evictable_entries(held.get(), entries, false, {}).size(),
                  c.evictable ? 1U : 0U);
        const auto candidate = cache::eviction_candidate_from_entry(entries[0], held.get());
        // A candidate is expected even for a model that is not owned; ownership is reported in it,
        // not used to withhold it.
        ASSERT_TRUE(candidate);
        EXPECT_EQ(candidate->revision, c.revision);
        EXPECT_EQ(candidate->owned, c.owned);
    }
}

}  // namespace
}  // namespace tamber_worker::eviction_advice_tests
