// The stale sweep: models go only with the controller's word, once each;
// images go only when nobody used or asked for them since the cutoff. The
// image sweep runs against a private Docker Engine.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "cache/hub_layout.hpp"
#include "cache/repo_watch.hpp"
#include "docker/engine_api.hpp"
#include "staging/cache_fixture.hpp"
#include "support/private_dockerd.hpp"
#include "support/session_harness.hpp"
#include "transfer/image_aliases.hpp"

namespace tamber_worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cache_test::CachePlay;
using cache_test::write_owner_marker;
using cache_test::write_sparse_file;
using test_support::HubRepo;

// The message with which a sweep offers its candidates to the controller. The tests wait for it to
// learn that the listing is done and the sweep now awaits an answer.
constexpr std::string_view kAdviceRequest = "worker:eviction_advice_request";

// Sets a path's modification time `days` days into the past.
void age_days(const fs::path& path, int days) {
    const auto then = std::chrono::system_clock::now() - std::chrono::hours(24 * days);
    const struct timespec stamp{std::chrono::system_clock::to_time_t(then), 0};
    // The access time and the modification time are set alike, so the age is the same whichever of
    // them is read.
    const struct timespec times[2] = {stamp, stamp};
    // A failed ASSERT leaves this helper and not the calling test. The macro also needs a function
    // that returns void, which is why nothing is handed back.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// An owned model of `size` bytes last used `days` days ago.
fs::path stale_model(const fs::path& hub, const std::string& name, int days, std::uint64_t size,
                     std::string revision = std::string(test_support::kRevisionA)) {
    HubRepo repo(hub, name, std::move(revision));
    // The size given here is what a sweep must report as freed, together with the 40 bytes of
    // refs/main.
    write_sparse_file(repo.dir() / "blobs" / "weights", size);
    // Without an owner marker the model would never be offered, however old it is.
    write_owner_marker(repo.dir());
    // Ageing has to come last, because creating files in a folder renews its modification time.
    age_days(repo.dir(), days);
    return repo.dir();
}

// A day count must be a whole number that is not negative. Anything else counts as no request to
// sweep, not as an error.
TEST(EvictStale, NothingToSweepWithoutDayCounts) {
    CachePlay play;
    stale_model(play.hub(), "models--org--old", 30, 10);
    // In turn: no count, a fraction, a negative number, a number given as text, and a payload that
    // is not even an object.
    for (const json::Value& payload :
         {json::Value::object(), json::Value{{"modelsOlderThanDays", 5.5}}, json::Value{{"modelsOlderThanDays", -3}},
          json::Value{{"modelsOlderThanDays", "7"}}, json::Value("7")}) {
        EXPECT_EQ(play.run("cmd:evict_stale", payload).value(), (json::Value{{"removed", 0}, {"freedBytes", 0}}))
            << json::dump(payload);
    }
    // The controller was not asked either, so the sweep ended before it looked for candidates to
    // offer.
    EXPECT_TRUE(play.wait_for_sent(std::string(kAdviceRequest), 0).empty());
    EXPECT_TRUE(fs::exists(play.hub() / "models--org--old"));
}

TEST(EvictStale, AHugeDayCountReachesBackFurthestInsteadOfWrapping) {
    CachePlay play;
    const fs::path old = stale_model(play.hub(), "models--org--old", 30, 10);
    // 2^32 + 1 days: its low 32 bits would be one day, which every model here is older than.
    EXPECT_EQ(play.run("cmd:evict_stale", json::Value{{"modelsOlderThanDays", 4294967297ull}}).value(),
              (json::Value{{"removed", 0}, {"freedBytes", 0}}));
    // No model is older than a cutoff that far back, so there is nothing to ask the controller
    // about.
    EXPECT_TRUE(play.wait_for_sent(std::string(kAdviceRequest), 0).empty());
    EXPECT_TRUE(fs::exists(old));
}

// Offers the old, owned models and then answers with more than was offered. What gets removed must
// be both offered and allowed, and is counted once.
TEST(EvictStale, RemovesOnlyWhatTheControllerAllowsAndEachModelOnce) {
    CachePlay play;
    const fs::path oldest = stale_model(play.hub(), "models--org--oldest", 40, 3 * cache_test::kGiB);
    const fs::path older = stale_model(play.hub(), "models--org--older", 20, cache_test::kGiB);
    // One day old against a limit of seven, so it is too young to be offered.
    const fs::path recent = stale_model(play.hub(), "models--org--recent", 1, 10);
    // Just as old as the oldest model but without an owner marker, so its age must not be enough.
    HubRepo unowned(play.hub(), "models--org--unowned");
    age_days(unowned.dir(), 40);
    // This file lies beside the model's folder, so deleting the folder would not take it along;
    // the sweep has to remove it separately.
    const fs::path verified = cache::path_with_suffix(oldest, ".tmbr.manifest.ok");
    test_support::write_text_file(verified, "{}");
    play.inventory->rescan({});

    // Started without waiting, because the command does not finish until its request for advice
    // has been answered further down.
    auto reply = play.start("cmd:evict_stale", json::Value{{"modelsOlderThanDays", 7}});
    const json::Value request = play.wait_for_sent(std::string(kAdviceRequest), 1).at(0);
    EXPECT_EQ(request.value("diskId", ""), play.session.primary().string());
    // 3 GiB and 1 GiB make 4. The two refs/main files add 80 bytes, far below the tolerance of
    // 0.001.
    EXPECT_NEAR(request.value("neededGb", 0.0), 4.0, 0.001);
    std::vector<std::string> offered;
    for (const auto& candidate : request["candidates"]) offered.push_back(candidate.value("hfRepo", ""));
    // The model unused for longest comes first. The recent and the unowned one are not offered at
    // all.
    EXPECT_EQ(offered, (std::vector<std::string>{"org/oldest", "org/older"}));

    // The answer oversteps the offer on purpose: org/oldest twice, once in other capitals,
    // org/older with a revision it does not hold, and two models that were never offered. The
    // request id ties it to the waiting sweep.
    play.answer_advice(request.value("requestId", ""),
                       json::Value::array({json::Value{{"hfRepo", "ORG/Oldest"}},
                                           json::Value{{"hfRepo", "org/oldest"}},
                                           json::Value{{"hfRepo", "org/older"}, {"revision", std::string(40, 'f')}},
                                           json::Value{{"hfRepo", "org/recent"}},
                                           json::Value{{"hfRepo", "org/unowned"}}}));
    ASSERT_EQ(reply.wait_for(20s), std::future_status::ready);
    // The weights and the 40 bytes of refs/main.
    EXPECT_EQ(reply.get().value(), (json::Value{{"removed", 1}, {"freedBytes", 3 * cache_test::kGiB + 40}}));
    EXPECT_FALSE(fs::exists(oldest));
    EXPECT_FALSE(fs::exists(cache::ownership_marker_path(oldest)));
    EXPECT_FALSE(fs::exists(verified));
    // org/older stays because the allowed revision is not the one on disk, the other two because
    // they were not on offer.
    for (const fs::path& kept : {older, recent, unowned.dir()}) EXPECT_TRUE(fs::exists(kept)) << kept;

    const auto events = play.models_events();
    // One event for the whole sweep, and the model allowed twice is listed in it once.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].value("reason", ""), "evicted");
    EXPECT_EQ(events[0]["removed"], json::Value::array({json::Value{{"hfRepo", "org/oldest"}}}));
}

// The controller answers a while after the models were offered. A model that
// became busy or was used in that time stays, whatever the answer says; one
// deleted meanwhile is not counted; the others go.
TEST(EvictStale, AModelTakenUpWhileTheAnswerIsAwaitedIsNotRemoved) {
    using Ending = std::function<void()>;
    // A row changes org/b between the offer and the answer. The checks on org/a and org/c are the
    // same for all rows, since whatever happens to org/b must not stop the rest of the sweep.
    struct Case {
        const char* what;
        // Acts on org/b once the offer is out; returns what ends it once the sweep replied.
        std::function<Ending(CachePlay&, const fs::path&)> meanwhile;
        // False just for the row that deletes the model itself; there the sweep must neither fail
        // nor count it.
        bool kept;
        // The log line that names org/b, or none.
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"a stage of it begins",
         [](CachePlay& play, const fs::path&) -> Ending {
             // Held in the backend, the stage cannot finish before the sweep has made its
             // decision.
             play.session.backend->hold("org/b");
             play.session.send("cmd:stage_resources", "stage-b", staging_test::stage_payload("op-b", "org/b"));
             // Sending the command is not enough: the stage must really be under way before the
             // answer goes out, or the sweep might still find the model idle.
             test_support::wait_until([&play] { return play.session.backend->staging_now().contains("org/b"); });
             // Lets the stage finish and waits for its reply, so it does not outlive the session
             // it runs in.
             return [&play] {
                 play.session.backend->release("org/b");
                 EXPECT_TRUE(play.session.reply_for("stage-b").value("success", false));
             };
         },
         true, "not evicting a model that is being written"},
        {"its target permit is taken",
         [](CachePlay& play, const fs::path&) -> Ending {
             auto permit = cache::try_hold_model_target(play.session.locks, "org/b", cache::ModelTarget::Primary);
             // Two things are checked: that the lock could be looked up, and that the permit was
             // free to take.
             EXPECT_TRUE(permit && *permit);
             // std::function demands a callable that can be copied. The shared pointer allows that
             // while there is still a single permit, which the returned ending gives back.
             auto held = std::make_shared<std::optional<cache::ModelTargetPermit>>(
                 permit ? std::move(*permit) : std::nullopt);
             return [held] { held->reset(); };
         },
         true, "not evicting a model that is being written"},
        {"the worker starts writing it",
         [](CachePlay&, const fs::path&) -> Ending {
             auto guard = std::make_shared<cache::RepoWatchGuard>(cache::RepoWatchGuard::acquire("org/b"));
             // The function does nothing when called. Its capture keeps the guard alive until the
             // ending is destroyed, at the close of the loop's round.
             return [guard] {};
         },
         true, "not evicting a model that is being written"},
        {"it is used (a stage came and went)",
         [](CachePlay&, const fs::path& dir) -> Ending {
             // Renewing the folder's time stands for a use since the offer: the age that made it a
             // candidate no longer holds, though nothing is busy with it now.
             age_days(dir, 0);
             return [] {};
         },
         true, "not evicting a model used since it was offered"},
        {"it is deleted",
         [](CachePlay&, const fs::path& dir) -> Ending {
             // The folder and its owner marker are removed one after the other because the marker
             // lies beside the folder, not in it.
             fs::remove_all(dir);
             fs::remove(cache::ownership_marker_path(dir));
             return [] {};
         },
         false, nullptr},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        CachePlay play;
        // The sizes of 1, 2 and 3 GiB tell the models apart in the total: a and c free 4 GiB, and
        // counting b by mistake would make it 6. All three ages are over the limit of seven days.
        const fs::path a = stale_model(play.hub(), "models--org--a", 30, cache_test::kGiB);
        const fs::path b = stale_model(play.hub(), "models--org--b", 20, 2 * cache_test::kGiB);
        const fs::path c = stale_model(play.hub(), "models--org--c", 10, 3 * cache_test::kGiB);
        play.inventory->rescan({});

        test_support::LogCapture capture;
        auto reply = play.start("cmd:evict_stale", json::Value{{"modelsOlderThanDays", 7}});
        const json::Value request = play.wait_for_sent(std::string(kAdviceRequest), 1).at(0);
        // All three were offered, org/b included, so it is still a candidate when the row's change
        // takes place.
        EXPECT_EQ(request["candidates"].size(), 3u);
        Ending end = row.meanwhile(play, b);
        // Allows org/b as well, so if it is kept, that is the sweep's own decision at the time of
        // removal.
        play.answer_advice(request.value("requestId", ""),
                           json::Value::array({json::Value{{"hfRepo", "org/a"}}, json::Value{{"hfRepo", "org/b"}},
                                               json::Value{{"hfRepo", "org/c"}}}));
        ASSERT_EQ(reply.wait_for(20s), std::future_status::ready);
        // The weights and the 40 bytes of refs/main of a and c.
        EXPECT_EQ(reply.get().value(), (json::Value{{"removed", 2}, {"freedBytes", 4 * cache_test::kGiB + 80}}));
        EXPECT_FALSE(fs::exists(a));
        EXPECT_FALSE(fs::exists(c));
        EXPECT_EQ(fs::exists(b), row.kept);
        const auto lines = capture.finish();
        // The row without a text is the deleted model, for which no particular line is asked.
        if (row.logged != nullptr) {
            const auto logged = test_support::lines_with_message(lines, row.logged);
            ASSERT_EQ(logged.size(), 1u);
            EXPECT_EQ(logged[0]["fields"]["model"], "models--org--b");
        }
        EXPECT_EQ(test_support::lines_with_message(lines, "evicted an unused model").size(), 2u);
        // Runs after the checks, so whatever keeps org/b busy lasts for the whole sweep.
        end();
    }
}

// The sweep holds the primary's root from its listing on: a root exchanged
// with another folder (laid out the same) while the controller's answer is
// awaited leads the removal nowhere else. The model goes from the folder
// judged, now under the other name; the other folder keeps its own.
TEST(EvictStale, ARootExchangedWhileTheAnswerIsAwaitedLeavesTheOtherFolderAlone) {
    CachePlay play;
    const fs::path judged = play.session.primary();
    const fs::path other = play.temp() / "other";
    // The same name, age and size in both folders: the reply would read the same whichever was
    // swept, so the files themselves have to be checked.
    for (const fs::path& root : {judged, other}) stale_model(root / "hub", "models--org--old", 30, cache_test::kGiB);

    auto reply = play.start("cmd:evict_stale", json::Value{{"modelsOlderThanDays", 7}});
    const json::Value request = play.wait_for_sent(std::string(kAdviceRequest), 1).at(0);
    // The request for advice has been seen, so the models are listed and the sweep is waiting.
    // From here on the primary's path leads to the other folder.
    cache_test::exchange_names(judged, other);
    play.answer_advice(request.value("requestId", ""), json::Value::array({json::Value{{"hfRepo", "org/old"}}}));
    ASSERT_EQ(reply.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(reply.get().value(), (json::Value{{"removed", 1}, {"freedBytes", cache_test::kGiB + 40}}));
    // The folder judged now lies under the other name.
    EXPECT_FALSE(fs::exists(other / "hub" / "models--org--old"));
    EXPECT_FALSE(fs::exists(cache::ownership_marker_path(other / "hub" / "models--org--old")));
    // The other folder, now found under the primary's name, must still have both its weights and
    // its owner marker.
    EXPECT_TRUE(fs::exists(judged / "hub" / "models--org--old" / "blobs" / "weights"));
    EXPECT_TRUE(fs::exists(cache::ownership_marker_path(judged / "hub" / "models--org--old")));
}

TEST(EvictStale, NoAdviceInTimeRemovesNothing) {
    // The module's wait for the advice, shortened from its 15 s.
    constexpr auto kAdviceWait = 2s;
    CachePlay play({.eviction_advice_wait = kAdviceWait});
    const fs::path old = stale_model(play.hub(), "models--org--old", 30, 10);
    // Taken before the command starts, so the time measured below cannot come out shorter than the
    // sweep's own wait.
    const auto started = std::chrono::steady_clock::now();
    auto reply = play.start("cmd:evict_stale", json::Value{{"modelsOlderThanDays", 7}});
    const json::Value request = play.wait_for_sent(std::string(kAdviceRequest), 1).at(0);
    // Far longer than the shortened wait, so a slow machine does not fail the test but a sweep
    // that never gives up does.
    ASSERT_EQ(reply.wait_for(30s), std::future_status::ready);
    // The sweep must wait out its full time and not give up early, and silence then counts as a
    // refusal.
    EXPECT_GE(std::chrono::steady_clock::now() - started, kAdviceWait);
    EXPECT_EQ(reply.get().value(), (json::Value{{"removed", 0}, {"freedBytes", 0}}));
    EXPECT_TRUE(fs::exists(old));
    // An answer after the wait ended changes nothing.
    play.answer_advice(request.value("requestId", ""), json::Value::array({json::Value{{"hfRepo", "org/old"}}}));
    EXPECT_TRUE(fs::exists(old));
}

TEST(EvictStale, TheProcessRuntimeSweepsNoImagesAndDockerIsNeededOtherwise) {
    CachePlay play;
    // Nothing listens on this path, so any attempt to reach Docker fails.
    play.env.set("DOCKER_HOST", "unix://" + (play.temp() / "no-docker.sock").string());
    // The same unreachable socket goes unnoticed here: without the docker runtime an image sweep
    // replies that nothing was removed.
    EXPECT_EQ(play.run("cmd:evict_stale", json::Value{{"imagesOlderThanDays", 3}}).value(),
              (json::Value{{"removed", 0}, {"freedBytes", 0}}));
    // The payload stays as it was and only the runtime changes, so the failure that follows comes
    // from the need for Docker.
    play.env.set("TMBR_ENGINE_RUNTIME", "docker");
    EXPECT_TRUE(play.failure("cmd:evict_stale", json::Value{{"imagesOlderThanDays", 3}})
                    .starts_with("capability unavailable: docker socket unavailable: "));
    // Under this runtime even a sweep of models alone is refused when Docker cannot be reached.
    EXPECT_TRUE(play.failure("cmd:evict_stale", json::Value{{"modelsOlderThanDays", 3}})
                    .starts_with("capability unavailable: docker socket unavailable: "));
}

// ---------------------------------------------------------------------------
// The image sweep on a real engine

class EvictStaleImages : public ::testing::Test {
protected:
    // One engine serves all tests of this fixture, so its images carry over from one test to the
    // next; the sweep state in `play` does not.
    static void SetUpTestSuite() { dockerd_ = std::make_unique<testing::PrivateDockerd>(); }
    static void TearDownTestSuite() { dockerd_.reset(); }

    void SetUp() override {
        // Skipping in SetUp keeps the test body from running where the private engine could not be
        // started.
        if (!dockerd_->skip_reason().empty()) GTEST_SKIP() << dockerd_->skip_reason();
        // Points both the command and the helpers below at the private engine, so no image of the
        // host's own Docker is listed or removed.
        play.env.set("DOCKER_HOST", dockerd_->docker_host());
        play.env.set("TMBR_ENGINE_RUNTIME", "docker");
    }

    std::vector<std::string> tags() {
        auto client = docker::connect_docker();
        auto images = play.session.runtime.run(client->list_images());
        std::vector<std::string> found;
        for (const auto& image : images.value()) {
            for (const auto& tag : image.repo_tags) {
                // The engine may show an image without a tag under this placeholder, which names
                // nothing and would upset the comparison of names.
                if (tag != "<none>:<none>") found.push_back(tag);
            }
        }
        // The tests compare whole lists, so the order in which the engine returns images must not
        // matter.
        std::ranges::sort(found);
        return found;
    }

    // Sends a raw call for what the fixture has no helper for. An empty body is passed on as no
    // body at all.
    void request(const std::string& method, const std::string& target, const std::string& body = {}) {
        auto client = docker::connect_docker();
        auto reply = play.session.runtime.run(
            client->request(method, target, body.empty() ? std::nullopt : std::optional<std::string_view>(body)));
        ASSERT_TRUE(reply.has_value()) << target << ": " << reply.error().text();
    }

    // Writes the record of a reference's last use where the sweep looks for it, then dates it
    // back. The file's age is what a cutoff is held against.
    fs::path marker(const std::string& reference, int days_ago) {
        const fs::path path = transfer::image_use_marker_path(play.context.runtime_dir, reference);
        test_support::write_text_file(path, reference);
        age_days(path, days_ago);
        return path;
    }

    static inline std::unique_ptr<testing::PrivateDockerd> dockerd_;
    CachePlay play;
};

// Each image but sweep-old has one reason to stay: a recent use, no record of use, a container, or
// a missing tag. A removed count of one therefore checks all of them together.
TEST_F(EvictStaleImages, RemovesOnlyImagesNobodyUsedSinceTheCutoff) {
    ASSERT_TRUE(dockerd_->import_busybox_image("sweep-old:1"));
    // The differing label-like pairs keep the images distinct; equal ones could end up as a single
    // image with several tags.
    ASSERT_TRUE(dockerd_->import_busybox_image("sweep-fresh:1", {{"fresh", "1"}}));
    // Gets no use marker below. Without a record of when it was used, the sweep must leave it
    // alone.
    ASSERT_TRUE(dockerd_->import_busybox_image("sweep-unmarked:1", {{"unmarked", "1"}}));
    ASSERT_TRUE(dockerd_->import_busybox_image("sweep-used:1", {{"used", "1"}}));
    // A second tag, so that removing a reference would only untag it: the sweep must not try.
    request("POST", "/images/sweep-used:1/tag?repo=sweep-used&tag=2");
    // The container is created but never started, and that is enough for its image to count as in
    // use.
    request("POST", "/containers/create?name=keeps-used", R"({"Image":"sweep-used:1","Cmd":["/bin/busybox","true"]})");
    // Importing the same reference again leaves the first image dangling.
    ASSERT_TRUE(dockerd_->import_busybox_image("sweep-dangling:1", {{"first", "1"}}));
    // The first image has now lost its name to this one. It does not appear in tags(), so the
    // count of removals is what shows that it was left alone.
    ASSERT_TRUE(dockerd_->import_busybox_image("sweep-dangling:1", {{"second", "2"}}));

    // 30 days against a limit of 7, with no container on the image: the one case that meets all
    // conditions.
    const fs::path old_marker = marker("sweep-old:1", 30);
    const fs::path fresh_marker = marker("sweep-fresh:1", 0);
    // Both tags are marked as long unused, so no recent marker protects the image and its
    // container has to.
    marker("sweep-used:1", 30);
    marker("sweep-used:2", 30);

    const json::Value reply = play.run("cmd:evict_stale", json::Value{{"imagesOlderThanDays", 7}}).value();
    EXPECT_EQ(reply.value("removed", 0), 1);
    // The size of the image is not fixed by the test, so it asks just for a number above zero.
    EXPECT_GT(reply.value("freedBytes", 0), 0);
    EXPECT_EQ(tags(), (std::vector<std::string>{"sweep-dangling:1", "sweep-fresh:1", "sweep-unmarked:1", "sweep-used:1",
                                                "sweep-used:2"}));
    // The marker goes with its image, so a later import under the same reference does not inherit
    // the old date.
    EXPECT_FALSE(fs::exists(old_marker));
    EXPECT_TRUE(fs::exists(fresh_marker));
    EXPECT_EQ(play.wait_for_sent("worker:images_event", 1).size(), 1u);
}

}  // namespace
}  // namespace tamber_worker
