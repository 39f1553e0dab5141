/*
 * Checks how a cache disk is brought back under its limits by asking the controller which models
 * may go and removing only those the worker itself agrees to. Each test fills a temporary disk
 * with sparse models and spawns the coroutine under test on the controller side's runtime. The
 * test thread then plays the controller: it reads the advice request, answers it under the same
 * request id, and checks the outcome, the disk and the messages sent. Models go in before the
 * first start, because that is when the inventory is scanned.
 */
#include "cache/make_room.hpp"

#include <chrono>
#include <filesystem>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "cache/advice_fixture.hpp"
#include "cache/disk_reservation.hpp"
#include "cache/hub_layout.hpp"
#include "cache/inventory.hpp"
#include "cache/listing_fixture.hpp"
#include "cache/ownership_marker.hpp"
#include "cache/repo_watch.hpp"
#include "cache/staging_area.hpp"
#include "router/events.hpp"
#include "cache/target_locks.hpp"

namespace tamber_worker::make_room_tests {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using advice_fixture::ControllerSide;
using testing::TempDir;

constexpr std::uint64_t kGiB = 1ull << 30;

// A primary cache disk with models of given sizes and ages, a manifest naming
// it, the worker's inventory of it, and the controller's side of the session.
class MakeRoom : public ::testing::Test {
protected:
    // write_manifest runs while the members are still being built and uses root_ and primary_, so
    // both must stay declared above manifest_.
    explicit MakeRoom(node::EvictionPolicy policy = {}) : manifest_(write_manifest(policy)) {}

    fs::path write_manifest(const node::EvictionPolicy& policy) {
        fs::create_directories(primary_ / "hub");
        return listing_fixture::write_node_manifest(root_.path(), primary_, policy);
    }

    // models--org--<name>, `gib` GiB, modified `age` seconds after a fixed time.
    fs::path add_model(const std::string& name, std::uint64_t gib, int age, bool owned = true) {
        test_support::HubRepo repo(primary_ / "hub", "models--org--" + name);
        // Sparse, so a 48 GiB model counts with its full length but takes up next to no real disk.
        // The 40 bytes of refs/main come on top, which the exact size checks below include.
        listing_fixture::add_sparse_file(repo, "weights.bin", gib * kGiB);
        if (owned) {
            EXPECT_TRUE(cache::write_ownership_marker(repo.dir(), "{}"));
        }
        test_support::write_text_file(cache::path_with_suffix(repo.dir(), cache::kVerificationMarkerSuffix), "{}");
        // Set after the writes above, since creating an entry directly in the folder would renew
        // its time. A larger age means a newer model: age 5 is older than age 10.
        fs::last_write_time(repo.dir(), fs::file_time_type::clock::now() - std::chrono::hours(1000) +
                                            std::chrono::seconds(age));
        return repo.dir();
    }

    // The primary's staging area, as a staging holds it once the root is judged.
    std::shared_ptr<cache::StagingArea> area() const {
        auto area = cache::StagingArea::of(primary_);
        EXPECT_TRUE(area) << area.error().display();
        return area ? *area : nullptr;
    }

    // Fills in the root and runs make_room on the runtime, so the calling test stays free to
    // answer the advice request before it waits on the future. The first call scans the inventory
    // and builds the controller side; later calls in the same test reuse both, without a new scan.
    std::future<cache::MakeRoomOutcome> start(cache::MakeRoomRequest request) {
        request.root = primary_;
        if (!controller_) {
            inventory_->rescan(manifest_);
            controller_.emplace(manifest_, inventory_);
        }
        return asio::co_spawn(controller_->runtime.io(), cache::make_room(*controller_->context, std::move(request)),
                              asio::use_future);
    }

    // Keeps the order of the candidates, so that tests can check the order as well as the choice.
    std::vector<std::string> offered(const protocol::WsMessage& request) const {
        std::vector<std::string> names;
        for (const json::Value& candidate : request.payload["candidates"]) names.push_back(candidate["hfRepo"].get<std::string>());
        return names;
    }

    // Members are destroyed in reverse order: the controller side with its runtime goes first, the
    // temporary directory last.
    TempDir root_;
    fs::path primary_ = root_ / "primary";
    fs::path manifest_;
    std::shared_ptr<cache::CacheModelInventory> inventory_ = std::make_shared<cache::CacheModelInventory>();
    // Empty until the first start, so that a test can add its models before anything is scanned.
    std::optional<ControllerSide> controller_;
};

TEST_F(MakeRoom, BudgetDeficitFollowsTheControllersOrderUntilEnoughIsFree) {
    const fs::path a = add_model("a", 4, 10);
    const fs::path b = add_model("b", 8, 20);
    const fs::path c = add_model("c", 30, 5);
    add_model("d", 48, 30);

    // The models take 4 + 8 + 30 + 48 = 90 GiB; with 20 GiB to come that makes 110 against a
    // budget of 100, a deficit of 10 GiB.
    auto outcome = start({.area = area(), .budget_gb = 100.0, .needed_bytes = 20 * kGiB});
    const protocol::WsMessage request = controller_->request();
    // Oldest first; the deficit is what the budget lacks for the coming model.
    EXPECT_EQ(offered(request), (std::vector<std::string>{"org/c", "org/a", "org/b", "org/d"}));
    EXPECT_EQ(request.payload["diskId"], primary_.string());
    EXPECT_NEAR(request.payload["neededGb"].get<double>(), 10.0, 1e-6);
    // Candidate 1 is org/a: 4 GiB of weights plus the 40 bytes of refs/main.
    EXPECT_EQ(request.payload["candidates"][1]["sizeGb"].get<double>(), 4.0 + 40.0 / kGiB);
    // The answer puts a and b before the older c. Removing a frees 4 GiB, b brings it to 12, which
    // covers the 10 needed, so c stays although it was allowed.
    controller_->answer(request.payload["requestId"].get<std::string>(),
                        json::Value::array({{{"hfRepo", "org/a"}}, {{"hfRepo", "org/b"}}, {{"hfRepo", "org/c"}}}));

    const cache::MakeRoomOutcome result = outcome.get();
    EXPECT_EQ(result.evicted, (std::vector<std::string>{"models--org--a", "models--org--b"}));
    // 4 + 8 GiB of weights and two refs/main files of 40 bytes each.
    EXPECT_EQ(result.freed_bytes, 12 * kGiB + 80);
    EXPECT_FALSE(fs::exists(a));
    EXPECT_FALSE(fs::exists(b));
    EXPECT_FALSE(fs::exists(cache::ownership_marker_path(a)));
    EXPECT_FALSE(fs::exists(cache::path_with_suffix(a, cache::kVerificationMarkerSuffix)));
    EXPECT_TRUE(fs::exists(c));

    // One models event tells the controller what went.
    (void)controller_->drain->wait_until([](const auto& sent) {
        return ControllerSide::count_of(sent, router::kModelsEventType) == 1;
    });
    const auto models = controller_->sent_of(router::kModelsEventType);
    ASSERT_EQ(models.size(), 1u);
    EXPECT_EQ(models[0].payload["reason"], "evicted");
    EXPECT_EQ(models[0].payload["removed"].size(), 2u);
    EXPECT_FALSE(models[0].payload.contains("added"));
}

// Whatever the controller allows, the worker keeps models in use, unowned
// models, models being written right now, the request's own model and a
// cached copy of another revision.
TEST_F(MakeRoom, ControllerCannotMakeTheWorkerEvictProtectedModels) {
    add_model("running", 1, 1);
    add_model("unowned", 1, 2, false);
    add_model("staging", 1, 3);
    add_model("locked", 1, 4);
    add_model("self", 1, 5);
    add_model("other-revision", 1, 6);
    const fs::path plain = add_model("plain", 1, 7);

    // Held to the end of the test, as is the permit below: both have to cover the eviction as well
    // as the listing.
    const cache::RepoWatchGuard writing = cache::RepoWatchGuard::acquire("org/staging");
    auto permit = cache::try_hold_model_target(cache::model_target_locks(), "org/locked", cache::ModelTarget::Primary);
    ASSERT_TRUE(permit && *permit);

    // Seven models of 1 GiB against a budget of 1 GiB leave about 6 GiB lacking. No single
    // eviction covers that, so the worker cannot stop early and has to judge every name in the
    // answer.
    auto outcome = start({.area = area(),
                          .budget_gb = 1.0,
                          .in_use = {"--model /models/hub/models--org--running/snapshots/x"},
                          .needed_bytes = 1,
                          .own_repo_id = "org/self"});
    const protocol::WsMessage request = controller_->request();
    // other-revision is offered like plain, since nothing protects it yet; only the revision in
    // the answer will rule it out.
    EXPECT_EQ(offered(request), (std::vector<std::string>{"org/other-revision", "org/plain"}));
    json::Value allowed = json::Value::array();
    // Five of these were never offered for a reason of their own, and org/absent is not on the
    // disk at all.
    for (const char* name : {"org/running", "org/unowned", "org/staging", "org/locked", "org/self", "org/absent"}) {
        allowed.push_back({{"hfRepo", name}});
    }
    // The cached snapshot is kRevisionA, so permission for another revision does not cover it; the
    // entry for plain names the right one.
    allowed.push_back({{"hfRepo", "org/other-revision"}, {"revision", std::string(40, 'f')}});
    allowed.push_back({{"hfRepo", "org/plain"}, {"revision", std::string(test_support::kRevisionA)}});
    controller_->answer(request.payload["requestId"].get<std::string>(), allowed);

    const cache::MakeRoomOutcome result = outcome.get();
    EXPECT_EQ(result.evicted, std::vector<std::string>{"models--org--plain"});
    EXPECT_FALSE(fs::exists(plain));
    for (const char* name : {"running", "unowned", "staging", "locked", "self", "other-revision"}) {
        EXPECT_TRUE(fs::exists(primary_ / "hub" / (std::string("models--org--") + name))) << name;
    }
}

// The staging holds the root's area since the root was judged: when another
// folder (one the check would pass as well) is put under the root's name
// afterwards, the hub judged is the one listed and evicted from, and the
// other folder keeps its models, the one of the same name included.
TEST_F(MakeRoom, TheHubOfTheHeldAreaIsTheOneListedAndEvictedFrom) {
    add_model("a", 4, 10);
    auto area = cache::StagingArea::of(primary_);
    ASSERT_TRUE(area) << area.error().display();
    const fs::path checked = root_ / "checked";
    // The area was taken before the rename and stays with the folder that was judged, now named
    // checked. From here on add_model writes into the new folder under the old name.
    fs::rename(primary_, checked);
    fs::create_directories(primary_ / "hub");
    const fs::path other_a = add_model("a", 4, 10);
    const fs::path other_b = add_model("b", 4, 20);

    // start scans the inventory by the root's name, so it sees the other folder's a and b. The
    // offer must still come from the held hub, which has only a.
    auto outcome = start({.area = *area, .budget_gb = 1.0, .needed_bytes = 1});
    const protocol::WsMessage request = controller_->request();
    EXPECT_EQ(offered(request), std::vector<std::string>{"org/a"});
    // org/b exists only in the other folder, so allowing it must have no effect there.
    controller_->answer(request.payload["requestId"].get<std::string>(),
                        json::Value::array({{{"hfRepo", "org/a"}}, {{"hfRepo", "org/b"}}}));

    const cache::MakeRoomOutcome result = outcome.get();
    EXPECT_EQ(result.evicted, std::vector<std::string>{"models--org--a"});
    EXPECT_FALSE(fs::exists(checked / "hub" / "models--org--a"));
    EXPECT_FALSE(fs::exists(cache::ownership_marker_path(checked / "hub" / "models--org--a")));
    EXPECT_TRUE(fs::exists(other_a));
    EXPECT_TRUE(fs::exists(other_b));
    EXPECT_TRUE(fs::exists(cache::ownership_marker_path(other_a)));
}

// Without the area the caller holds, nothing is looked at by the root's
// name instead: no hub listed, no advice asked, nothing removed, one WARN.
TEST_F(MakeRoom, WithoutAHeldAreaNothingIsListedOfferedOrEvicted) {
    const fs::path a = add_model("a", 2, 1);
    test_support::LogCapture capture;
    // No area is given. The short wait keeps the test brief should advice be asked for after all.
    const cache::MakeRoomOutcome result = start({.budget_gb = 1.0, .needed_bytes = 1, .advice_wait = 200ms}).get();
    EXPECT_FALSE(result.asked);
    EXPECT_TRUE(result.evicted.empty());
    EXPECT_TRUE(fs::exists(a));
    EXPECT_TRUE(controller_->sent_of(cache::kEvictionAdviceRequestType).empty());
    const auto warnings =
        test_support::lines_with_message(capture.finish(), "no held cache hub to make room in — nothing evicted");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0]["fields"]["root"], primary_.string());
}

TEST_F(MakeRoom, UnansweredAdviceEvictsNothingAndSaysSo) {
    const fs::path a = add_model("a", 2, 1);
    test_support::LogCapture capture;
    // Nothing is coming, but the 2 GiB model alone is 1 GiB over the budget, so advice is asked.
    // The request is read and left unanswered until the 200 ms run out.
    auto outcome = start({.area = area(), .budget_gb = 1.0, .needed_bytes = 0, .advice_wait = 200ms});
    (void)controller_->request();
    const cache::MakeRoomOutcome result = outcome.get();
    EXPECT_TRUE(result.asked);
    EXPECT_TRUE(result.evicted.empty());
    EXPECT_TRUE(fs::exists(a));
    const auto lines = capture.finish();
    const auto warnings = test_support::lines_with_message(
        lines, "cache still over its limit after eviction — no more evictable models, proceeding anyway");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NEAR(warnings[0]["fields"]["deficit_gb"].get<double>(), 1.0, 1e-6);
    EXPECT_EQ(warnings[0]["fields"]["freed_gb"], 0.0);
    EXPECT_TRUE(controller_->sent_of(router::kModelsEventType).empty());
}

TEST_F(MakeRoom, WithinBudgetOrWithoutLimitsNothingIsAsked) {
    add_model("a", 2, 1);
    EXPECT_FALSE(start({.area = area(), .budget_gb = std::nullopt, .needed_bytes = 100 * kGiB}).get().asked);
    // 2 GiB present and 7 to come make 9 of 10, so the deficit is 0 and the controller is not
    // asked.
    const cache::MakeRoomOutcome fits = start({.area = area(), .budget_gb = 10.0, .needed_bytes = 7 * kGiB}).get();
    EXPECT_FALSE(fits.asked);
    EXPECT_EQ(fits.deficit_bytes, 0u);
    EXPECT_TRUE(controller_->sent_of(cache::kEvictionAdviceRequestType).empty());
}

class MakeRoomWithFloor : public MakeRoom {
protected:
    // policy() is static because it runs before the base class, and with it root_, exists; hence
    // the temporary directory of its own to measure.
    MakeRoomWithFloor() : MakeRoom(policy()) {}

    // A floor 10 GiB above what the disk has free right now.
    static node::EvictionPolicy policy() {
        TempDir probe;
        const auto free = cache::filesystem_free_bytes(probe.path());
        // With 50 GiB free the floor is 60, so 10 GiB are lacking before any model arrives.
        return node::EvictionPolicy{.allow_unmanaged = true,
                                    .free_space_floor_gb = static_cast<double>(free.value_or(0)) / kGiB + 10.0};
    }
};

TEST_F(MakeRoomWithFloor, FloorAsksForWhatTheDiskLacksAndUnmanagedModelsMayGo) {
    add_model("unowned", 1, 1, false);
    auto outcome = start({.area = area(), .budget_gb = std::nullopt, .needed_bytes = 0, .advice_wait = 200ms});
    const protocol::WsMessage request = controller_->request();
    // Other programs may change the free space between the probe and the check, so the tolerance
    // is 0.05 GiB instead of the tiny one used for budgets.
    EXPECT_NEAR(request.payload["neededGb"].get<double>(), 10.0, 0.05);
    // The same kind of model is withheld under the default policy; allow_unmanaged lets it be
    // offered, marked as not owned.
    EXPECT_EQ(offered(request), std::vector<std::string>{"org/unowned"});
    EXPECT_FALSE(request.payload["candidates"][0]["owned"].get<bool>());
    controller_->answer(request.payload["requestId"].get<std::string>(), json::Value::array({{{"hfRepo", "org/unowned"}}}));
    EXPECT_EQ(outcome.get().evicted, std::vector<std::string>{"models--org--unowned"});
}

}  // namespace
}  // namespace tamber_worker::make_room_tests
