// The stage commands through the real router and module session, with a stand-in
// stage that writes a tiny hub layout and can be held: one operation per id,
// one stage per model target at a time, cancellation while waiting and while
// staging, purge outcomes on real hub folders, live limits and extra sources,
// and an operation's clean-up when its command is dropped at the session's end.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "node/storage_roots.hpp"
#include "staging/helpers.hpp"
#include "staging/staging_fixture.hpp"
#include "support/private_mounts.hpp"

namespace tamber_worker {
namespace {

using staging_test::StagingSession;
using staging_test::stage_payload;
using test_support::wait_until;
namespace fs = std::filesystem;

// The success flag defaults to false, so a reply without it counts as a failure. The check is an
// EXPECT because an ASSERT cannot be used in a function that returns a value.
json::Value data_of(const json::Value& reply) {
    EXPECT_TRUE(reply.value("success", false)) << json::dump(reply);
    return reply.value("data", json::Value());
}

bool staged(const json::Value& reply) { return data_of(reply).value("staged", false); }

// Here the default is true, the reverse of data_of, so a reply that lacks the flag fails this
// check as well.
std::string error_of(const json::Value& reply) {
    EXPECT_FALSE(reply.value("success", true)) << json::dump(reply);
    return reply.value("error", "");
}

// Leaves out the purge field altogether, which the replies report as a cleanup of "not_requested".
json::Value cancel_payload(const std::string& id, const std::string& target = "primary") {
    return json::Value{{"operationId", id}, {"targetStorage", target}};
}

// The repository id goes in exactly as given, so tests can pass padded or blank ids and see how
// the command treats them.
json::Value purge_payload(const std::string& id, const std::string& repo, const std::string& target = "primary") {
    return json::Value{{"operationId", id}, {"targetStorage", target}, {"purge", true}, {"repoId", repo}};
}

// The registry finds an operation from its registration until its clean-up removes it, so this
// tells whether an id is still taken.
bool registered(StagingSession& play, const std::string& id) { return play.operations->find(id) != nullptr; }

TEST(StageResources, StagesTheModelAndImageThenClearsTheActivityAndTheOperation) {
    StagingSession play;
    json::Value payload = stage_payload("op-1", "org/model");
    payload["engine"] = json::Value{{"dockerImage", "engine:1"}};

    EXPECT_EQ(data_of(play.reply_to("cmd:stage_resources", "r1", payload)), (json::Value{{"staged", true}}));

    EXPECT_TRUE(fs::exists(staging::hub_repo_dir(play.primary(), "org/model") / "refs" / "main"));
    EXPECT_EQ(play.backend->staged_images(), std::vector<std::string>{"engine:1"});
    EXPECT_EQ(play.inventory->rescans.load(), 1);
    EXPECT_FALSE(registered(play, "op-1"));
    // Taking the permit proves the stage gave it back. The permit is a temporary and is released
    // again at the end of the check.
    auto lock = play.locks.lock_for("org/model", cache::ModelTarget::Primary);
    ASSERT_TRUE(lock.has_value());
    EXPECT_TRUE((*lock)->try_acquire().has_value()) << "the target is released";

    // The loop alone would pass if no activity message had been sent, so the flag demands at least
    // one. Each one that was sent must carry a null activity.
    bool cleared = false;
    for (const auto& message : play.messages()) {
        if (message.type != "worker:activity") continue;
        EXPECT_EQ(json::dump(message.payload), R"({"nodeId":"node-7","operationId":"op-1","activity":null})");
        cleared = true;
    }
    EXPECT_TRUE(cleared);
}

// A failure inside the stage and a payload that cannot be decoded both come back as error replies.
// The first must also free its operation id.
TEST(StageResources, PipelineFailuresReachTheControllerAndReleaseTheOperation) {
    StagingSession play;
    // The refusal stays set for the whole test, so the shared stage below succeeds because it
    // skips the check, not because the refusal has gone.
    play.backend->destination_refusal = router::CommandError::message("Models cache \"/x\" has no usable space.");
    EXPECT_EQ(error_of(play.reply_to("cmd:stage_resources", "r1", stage_payload("op-1", "org/model"))),
              "Models cache \"/x\" has no usable space.");
    EXPECT_FALSE(registered(play, "op-1"));

    // The shared origin is no primary cache: no destination check there.
    EXPECT_TRUE(staged(play.reply_to("cmd:stage_resources", "r2", stage_payload("op-2", "org/model", "shared"))));
    EXPECT_TRUE(fs::exists(staging::hub_repo_dir(play.origin(), "org/model")));

    EXPECT_EQ(error_of(play.reply_to("cmd:stage_resources", "r3", json::Value{{"operationId", "op-3"}})),
              "bad payload: missing field `model`");
}

TEST(StageResources, AnIdRunsOnceAtATimeAndCanBeUsedAgainAfterwards) {
    StagingSession play;
    play.backend->hold("org/model");
    play.send("cmd:stage_resources", "first", stage_payload("op-1", "org/model"));
    wait_until([&] { return play.backend->staging_now().contains("org/model"); });

    // The second command names another repository, so it cannot be the target's lock that stops
    // it: the refusal comes from the id alone, and at once rather than after a wait.
    EXPECT_EQ(error_of(play.reply_to("cmd:stage_resources", "second", stage_payload("op-1", "org/other"))),
              "stage operation op-1 is already running");

    play.backend->release("org/model");
    EXPECT_TRUE(staged(play.reply_for("first")));
    // The same id and payload that were refused above are accepted once the first reply is in,
    // which shows that the id is freed before the reply can be read.
    EXPECT_TRUE(staged(play.reply_to("cmd:stage_resources", "third", stage_payload("op-1", "org/other"))));
}

// The first stage holds the target and the second queues behind it. Cancelling the second must
// take it out of the queue without disturbing the first.
TEST(StageResources, ASecondStageOfTheSameTargetWaitsAndCanBeCancelledWhileWaiting) {
    StagingSession play;
    play.backend->hold("org/model");
    play.send("cmd:stage_resources", "first", stage_payload("op-a", "org/model"));
    wait_until([&] { return play.backend->staging_now().contains("org/model"); });
    play.send("cmd:stage_resources", "second", stage_payload("op-b", "org/model"));
    // Registration comes before the wait for the target, so an operation can be found and
    // cancelled while it is still queued.
    wait_until([&] { return registered(play, "op-b"); });

    auto lock = play.locks.lock_for("org/model", cache::ModelTarget::Primary);
    ASSERT_TRUE(lock.has_value());
    // Being registered does not yet mean being queued. Waiting for the count makes sure that the
    // cancel below meets a stage that is really waiting for the permit.
    wait_until([&] { return (*lock)->waiting() == 1; });
    EXPECT_FALSE(play.has_reply("second"));

    EXPECT_EQ(data_of(play.reply_to("cmd:cancel_stage_resources", "cancel", cancel_payload("op-b"))),
              (json::Value{{"acknowledged", true}, {"stopped", true}, {"found", true}, {"cleanup", "not_requested"}}));
    EXPECT_EQ(error_of(play.reply_for("second")), "Model transfer cancelled by the operator");
    EXPECT_FALSE(registered(play, "op-b"));
    // A waiter left in the queue could later be handed the permit for an operation that no longer
    // exists.
    EXPECT_EQ((*lock)->waiting(), 0u);

    play.backend->release("org/model");
    EXPECT_TRUE(staged(play.reply_for("first")));
}

// The lock is chosen by repository and target together. If it were chosen by repository alone, one
// of the two stages would wait and the condition below would never hold.
TEST(StageResources, TheSameRepositoryInTheOtherTargetRunsAtTheSameTime) {
    StagingSession play;
    play.backend->hold("org/model");
    play.send("cmd:stage_resources", "primary", stage_payload("op-p", "org/model", "primary"));
    play.send("cmd:stage_resources", "shared", stage_payload("op-s", "org/model", "shared"));
    // Both locks must be seen held in the same pass; two stages running one after the other would
    // not satisfy this.
    wait_until([&] {
        auto primary = play.locks.lock_for("org/model", cache::ModelTarget::Primary);
        auto shared = play.locks.lock_for("org/model", cache::ModelTarget::Shared);
        return (*primary)->held() && (*shared)->held();
    });
    play.backend->release("org/model");
    EXPECT_TRUE(staged(play.reply_for("primary")));
    EXPECT_TRUE(staged(play.reply_for("shared")));
}

// Dropping the stage is not enough to end it: work it started may still be writing. The operation,
// its target and both replies have to wait until that work is over.
TEST(CancelStageResources, StopsARunningStageOnlyOnceItsWorkHasEnded) {
    StagingSession play;
    play.backend->hold("org/model");
    play.backend->keep_background_work(true);
    play.send("cmd:stage_resources", "stage", stage_payload("op-1", "org/model"));
    wait_until([&] { return play.backend->background_work_running() == 1; });

    play.send("cmd:cancel_stage_resources", "cancel", cancel_payload("op-1"));
    wait_until([&] { return play.backend->staging_now().empty(); });
    // The absence of a reply cannot be waited for, so this gives a reply sent too early time to
    // arrive before the checks.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(play.has_reply("cancel")) << "the part still writing keeps the operation";
    EXPECT_FALSE(play.has_reply("stage"));
    auto lock = play.locks.lock_for("org/model", cache::ModelTarget::Primary);
    EXPECT_TRUE((*lock)->held()) << "nothing else may touch the model meanwhile";

    play.backend->end_background_work();
    EXPECT_EQ(error_of(play.reply_for("stage")), "Model transfer cancelled by the operator");
    // The cancel finds the operation when it arrives, so it reports found as true although the
    // operation has gone by the time the reply is read.
    EXPECT_TRUE(data_of(play.reply_for("cancel")).value("found", false));
    EXPECT_FALSE((*lock)->held());
    EXPECT_FALSE(registered(play, "op-1"));
    EXPECT_FALSE(fs::exists(staging::hub_repo_dir(play.primary(), "org/model"))) << "nothing half-published";
}

// The steps build on each other: folders made early are still there later, the rescan count adds
// up, and one lock is used throughout. Moving a step can change the outcome of those after it.
TEST(CancelStageResources, RepliesForEveryPurgeOutcome) {
    StagingSession play;
    // The id here is the request's, used to match the reply; the operation's id is inside the
    // payload. Each call therefore uses its own request id.
    const auto reply = [&](const std::string& id, json::Value payload) {
        return data_of(play.reply_to("cmd:cancel_stage_resources", id, std::move(payload)));
    };
    const auto cleanup = [&](const std::string& id, json::Value payload) {
        return reply(id, std::move(payload)).value("cleanup", "");
    };

    // Cancelling an unknown operation is a success, with stopped true and found false, so a
    // repeated cancel does no harm.
    EXPECT_EQ(reply("unknown", cancel_payload("nobody")),
              (json::Value{{"acknowledged", true}, {"stopped", true}, {"found", false}, {"cleanup", "not_requested"}}));
    // A purge needs no registered operation. With no folder of that model on disk it reports
    // "absent" rather than "purged".
    EXPECT_EQ(cleanup("nothing", purge_payload("nobody", "org/model")), "absent");

    // Staging leftovers and a repository that never resolved go; a staged one stays.
    const fs::path hub = play.primary() / "hub";
    // Leftovers come in two layouts: a folder beneath .staging-tmp, and a sibling of the
    // repository with a .staging-tmp- suffix. The purge has to clear both.
    fs::create_directories(hub / ".staging-tmp" / "models--org--model" / "snapshots");
    fs::create_directories(hub / "models--org--model.staging-tmp-1");
    staging_test::write_incomplete_repo(play.primary(), "org/model");
    staging_test::write_hub_repo(play.primary(), "org/kept");
    fs::create_directories(hub / "models--org--kept.staging-tmp-9");
    // The id is trimmed before it becomes a folder name: " org/model " leads to
    // models--org--model. All three folders checked below must go.
    EXPECT_EQ(cleanup("purge", purge_payload("nobody", " org/model ")), "purged");
    EXPECT_FALSE(fs::exists(hub / ".staging-tmp" / "models--org--model"));
    EXPECT_FALSE(fs::exists(hub / "models--org--model.staging-tmp-1"));
    EXPECT_FALSE(fs::exists(hub / "models--org--model"));
    // The outcome is "purged" because the leftover beside it was removed; the complete repository,
    // which has its refs/main, must survive.
    EXPECT_EQ(cleanup("kept", purge_payload("nobody", "org/kept")), "purged");
    EXPECT_TRUE(fs::exists(staging::hub_repo_dir(play.primary(), "org/kept") / "refs" / "main"));
    // Two purges removed something and each caused one rescan. The cancel of an unknown id and the
    // purge that found nothing caused none.
    EXPECT_EQ(play.inventory->rescans.load(), 2);

    // Anyone holding the target blocks the purge instead of making it wait.
    auto lock = play.locks.lock_for("org/model", cache::ModelTarget::Primary);
    {
        // The permit lives until the end of this block, so the target is held by something that is
        // not a registered operation at all.
        auto permit = (*lock)->try_acquire();
        ASSERT_TRUE(permit.has_value());
        // This folder stays for the rest of the test as a witness: every later purge of the
        // primary must leave it alone.
        fs::create_directories(hub / "models--org--model.staging-tmp-2");
        EXPECT_EQ(cleanup("held", purge_payload("nobody", "org/model")), "blocked");
        EXPECT_TRUE(fs::exists(hub / "models--org--model.staging-tmp-2"));
    }

    // So does an operation of the same target that is registered, whether it holds the target or not.
    auto bare = std::make_shared<staging::StageOperation>("org/model", cache::ModelTarget::Primary,
                                                          std::make_shared<staging::StoredRateLimit>(0), 0);
    ASSERT_TRUE(play.operations->register_operation("bare", bare).has_value());
    EXPECT_EQ(cleanup("registered", purge_payload("nobody", "org/model")), "blocked");
    // The same repository in the shared target is not blocked by the primary's operation, and it
    // is absent because nothing was staged there.
    EXPECT_EQ(cleanup("other-target", purge_payload("nobody", "org/model", "shared")), "absent");
    // Must come before the stages below, or this operation would go on blocking purges and hide
    // what they are meant to show.
    play.operations->remove("bare", bare);

    play.backend->hold("org/model");
    play.send("cmd:stage_resources", "stage", stage_payload("op-1", "org/model"));
    wait_until([&] { return play.backend->staging_now().contains("org/model"); });
    // Queues a second stage behind op-1, so one request can both cancel an operation and ask for a
    // purge that another one blocks.
    play.send("cmd:stage_resources", "waiting", stage_payload("op-2", "org/model"));
    wait_until([&] { return (*lock)->waiting() == 1; });
    // The cancel of op-2 takes effect even though its purge is refused: op-2 ends with the
    // operator's message, while op-1 still holds the target.
    EXPECT_EQ(cleanup("busy", purge_payload("op-2", "org/model")), "blocked");
    EXPECT_EQ(error_of(play.reply_for("waiting")), "Model transfer cancelled by the operator");
    EXPECT_EQ(cleanup("busy-2", purge_payload("other", "org/model")), "blocked") << "op-1 still stages";
    // A padded id names the same model: it must not slip past the running stage.
    EXPECT_EQ(cleanup("busy-3", purge_payload("other", "\torg/model ")), "blocked");
    play.backend->release("org/model");
    EXPECT_TRUE(staged(play.reply_for("stage")));
    // Neither the blocked purges nor the successful stage of the same model removed the leftover
    // made earlier.
    EXPECT_TRUE(fs::exists(hub / "models--org--model.staging-tmp-2"));
}

// The purge works beneath the primary as judged: when no folder can serve as
// the primary (the manifest's disk and the default's parent may be written
// by others), the default stands in refused and nothing is purged in it; the
// cancel still answers. In mount and network namespaces of their own, with
// an empty /var/lib.
TEST(CancelStageResources, ARefusedPrimaryPurgesNothing) {
    const fs::path leftover = fs::path(node::kDefaultPrimaryFolder) / "hub" / "models--org--model.staging-tmp-1";
    // The outcome comes back as a number: 0 is a pass, 77 means the namespaces or the mount were
    // refused, 3 that the folder could not be set up, 1 a wrong answer and 2 a deleted leftover.
    const int status = testing::in_private_mounts([&] {
        if (::unshare(CLONE_NEWNET) != 0) return 77;
        // An empty file system over /var/lib keeps the test away from the machine's real default
        // folder, and the private mount namespace keeps the mount from showing outside.
        if (::mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755,size=16m") != 0) return 77;
        // The umask can take bits away from the mode given to mkdir, so chmod sets it again to
        // make the folder writable by everyone.
        if (::mkdir("/var/lib/tamber", 0777) != 0 || ::chmod("/var/lib/tamber", 0777) != 0) return 3;
        // Put in place before the purge so that there is something to delete in the default
        // folder.
        fs::create_directories(leftover);
        StagingSession play;
        // Opens the manifest's own disk to all users, which leaves neither candidate fit to be the
        // primary.
        fs::permissions(play.primary(), fs::perms::all);
        const json::Value answer =
            data_of(play.reply_to("cmd:cancel_stage_resources", "refused", purge_payload("nobody", "org/model")));
        const json::Value expected{{"acknowledged", true}, {"stopped", true}, {"found", false}, {"cleanup", "blocked"}};
        if (answer != expected) {
            std::fprintf(stderr, "the answer: %s\n", json::dump(answer).c_str());
            return 1;
        }
        // The answer "blocked" alone does not show that the folder was left untouched, so the disk
        // is checked too.
        return fs::exists(leftover) ? 0 : 2;
    });
    if (status == 77) GTEST_SKIP() << "mount and network namespaces are not available";
    EXPECT_EQ(status, 0);
}

// Three different stages refuse: decoding when the repoId is missing, the purge itself when the id
// is blank, and the origin check when the shared target is not a folder.
TEST(CancelStageResources, RefusesAPurgeItCannotCarryOut) {
    StagingSession play;
    EXPECT_EQ(error_of(play.reply_to("cmd:cancel_stage_resources", "no-repo",
                                     json::Value{{"operationId", "x"}, {"targetStorage", "primary"}, {"purge", true}})),
              "bad payload: repoId is required when purge is true");
    // The field is present, so decoding accepts it; the two spaces are only found to be empty once
    // trimmed, which gives a different error.
    EXPECT_EQ(error_of(play.reply_to("cmd:cancel_stage_resources", "blank", purge_payload("x", "  "))),
              "purge_repo_required: a repo id is required");

    // A manifest whose origin is an NFS export: no mounted folder to purge in.
    json::Value manifest{
        {"image", "tamber/worker:test"},
        {"dataRoot", play.temp.path().string()},
        {"cacheDisks", json::Value::array({json::Value{{"hostPath", play.primary().string()}}})},
        {"sharedOrigin", json::Value{{"kind", "nfs"}, {"host", "10.0.0.9"}, {"export", "/models"}}},
    };
    // The stream is a temporary that closes at the end of this statement, so the manifest is
    // complete on disk before the command is sent.
    std::ofstream(play.context->manifest_path) << json::dump(manifest);
    EXPECT_EQ(error_of(play.reply_to("cmd:cancel_stage_resources", "nfs", purge_payload("x", "org/model", "shared"))),
              "shared purge requires a writable mounted-path origin on this node");
}

// Commands go out with b before a, so the order in the list must come from sorting by operation id
// and not from arrival.
TEST(StageOperationList, ListsOperationsSortedWithTheirLimits) {
    StagingSession play;
    play.backend->hold("org/b");
    play.backend->hold("org/a");
    json::Value limited = stage_payload("op-b", "org/b");
    limited["maxBytesPerSecond"] = 1000;
    limited["maxConnections"] = 3;
    json::Value defaults = stage_payload("op-a", "org/a");
    // A stage accepts 0 connections and uses the default instead, which the list shows as 8. The
    // rate is left out and is listed as null.
    defaults["maxConnections"] = 0;
    play.send("cmd:stage_resources", "b", limited);
    play.send("cmd:stage_resources", "a", defaults);
    // Both stages must be in progress before the list is asked for, or it could miss one.
    wait_until([&] { return play.backend->staging_now().size() == 2; });

    EXPECT_EQ(json::dump(data_of(play.reply_to("cmd:list_stage_operations", "list"))),
              R"({"operations":[)"
              R"({"operationId":"op-a","maxBytesPerSecond":null,"maxConnections":8,"state":"running"},)"
              R"({"operationId":"op-b","maxBytesPerSecond":1000,"maxConnections":3,"state":"running"}]})");
    play.backend->release("org/a");
    play.backend->release("org/b");
    EXPECT_TRUE(staged(play.reply_for("a")));
    EXPECT_TRUE(staged(play.reply_for("b")));
    EXPECT_EQ(json::dump(data_of(play.reply_to("cmd:list_stage_operations", "empty"))), R"({"operations":[]})");
}

// The limits belong to the running operation, so an update must be seen by a transfer that began
// under the old rate.
TEST(StageLimits, ANewRateReachesTheRunningTransfer) {
    StagingSession play;
    play.backend->hold("org/model");
    json::Value payload = stage_payload("op-1", "org/model");
    payload["maxBytesPerSecond"] = 1000;
    play.send("cmd:stage_resources", "stage", payload);
    wait_until([&] { return play.backend->staging_now().contains("org/model"); });

    // A field the command does not know, such as note, is ignored and not echoed in the reply.
    EXPECT_EQ(data_of(play.reply_to("cmd:update_stage_limits", "up",
                                    json::Value{{"operationId", "op-1"}, {"maxBytesPerSecond", 5000}, {"maxConnections", 2},
                                                {"note", "ignored"}})),
              (json::Value{{"operationId", "op-1"}, {"maxBytesPerSecond", 5000}, {"maxConnections", 2}, {"updated", true}}));
    EXPECT_EQ(play.operations->find("op-1")->connections().largest(), 2u);
    play.backend->release("org/model");
    EXPECT_TRUE(staged(play.reply_for("stage")));
    EXPECT_EQ(play.backend->resumed_limits(), std::vector<std::uint64_t>{5000});

    // The payload may also be an array, read in the order id, rate, connections. The operation has
    // ended, so the limits are echoed with updated false and no error.
    EXPECT_EQ(data_of(play.reply_to("cmd:update_stage_limits", "gone",
                                    json::Value::array({"op-1", nullptr, 4}))),
              (json::Value{{"operationId", "op-1"}, {"maxBytesPerSecond", nullptr}, {"maxConnections", 4}, {"updated", false}}));
}

// No operation x exists, and an unknown id by itself would be answered with updated false. These
// errors therefore show that the limits are checked before the lookup.
TEST(StageLimits, RefusesLimitsThatWouldStopTheTransfer) {
    StagingSession play;
    const std::string invalid =
        "bad payload: maxBytesPerSecond must be a positive integer or null, and maxConnections must be positive";
    // A null rate is allowed, so the third row fails only for its missing maxConnections. Unlike a
    // stage, an update does not turn 0 connections into the default.
    const struct {
        json::Value payload;
        std::string error;
    } cases[] = {
        {json::Value{{"operationId", "x"}, {"maxBytesPerSecond", 0}, {"maxConnections", 4}}, invalid},
        {json::Value{{"operationId", "x"}, {"maxConnections", 0}}, invalid},
        {json::Value{{"operationId", "x"}, {"maxBytesPerSecond", nullptr}}, "bad payload: missing field `maxConnections`"},
        {json::Value("op-1"), "bad payload: invalid type: string \"op-1\", expected struct StageOperationLimits"},
    };
    // Gives each row its own request id, r0 to r3, so that a reply cannot be mistaken for that of
    // another row.
    int n = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(play.reply_to("cmd:update_stage_limits", fmt::format("r{}", n++), c.payload)), c.error)
            << json::dump(c.payload);
    }
}

TEST(ExtendStageSources, AddsEachSourceOnce) {
    StagingSession play;
    play.backend->hold("org/model");
    play.send("cmd:stage_resources", "stage", stage_payload("op-1", "org/model"));
    wait_until([&] { return registered(play, "op-1"); });

    const json::Value peer_a{{"kind", "peer"}, {"baseUrl", "http://10.0.0.2:8301"}, {"grant", "g1"}};
    // The same address with another grant and source name. It counts as the same peer, so it must
    // not be added again.
    const json::Value peer_a_again{{"kind", "peer"}, {"baseUrl", "http://10.0.0.2:8301"}, {"grant", "g2"}, {"source", "n2"}};
    const json::Value origin{{"kind", "origin"}};
    const json::Value hub_1{{"kind", "upstream"}, {"url", "https://hub/1"}};
    const json::Value hub_2{{"kind", "upstream"}, {"url", "https://hub/2"}};
    // Returns the number of sources added, or -1 when the command fails. The error is read only if
    // the check fails, because the streamed text is not evaluated otherwise.
    const auto extend = [&](json::Value sources) {
        auto result = play.call_directly("cmd:extend_stage_sources",
                                         json::Value{{"operationId", "op-1"}, {"sources", std::move(sources)}});
        EXPECT_TRUE(result.has_value()) << result.error().display();
        return result ? (*result)["added"].get<int>() : -1;
    };
    // Five entries hold three different sources: the peer, the origin and the first upstream
    // address.
    EXPECT_EQ(extend(json::Value::array({peer_a, peer_a_again, origin, origin, hub_1})), 3);
    // Duplicates are also looked for among the sources of earlier calls, so only the second
    // upstream address is new.
    EXPECT_EQ(extend(json::Value::array({hub_1, hub_2, peer_a})), 1);
    const auto sources = play.operations->find("op-1")->extra_sources();
    ASSERT_EQ(sources.size(), 4u);
    // The first entry wins: the later grant g2 neither replaces g1 nor moves the peer from the
    // front.
    EXPECT_EQ(std::get<protocol::ModelSourceRef::Peer>(sources[0].place).grant, "g1");

    // Extending an operation that does not exist is a success with nothing added, so a late
    // request need not be treated as an error.
    auto unknown = play.call_directly("cmd:extend_stage_sources",
                                      json::Value{{"operationId", "nobody"}, {"sources", json::Value::array({origin})}});
    ASSERT_TRUE(unknown.has_value());
    EXPECT_EQ(*unknown, (json::Value{{"operationId", "nobody"}, {"added", 0}}));
    play.backend->release("org/model");
}

// When the session drops the command, no code of the command is left to clean up. The guard asks
// for the cancel, waits for the remaining work and only then frees the target.
TEST(StageCommandGuard, ASessionEndingMidTransferCleansUpOnceTheWorkHasStopped) {
    StagingSession play;
    play.backend->hold("org/model");
    play.backend->keep_background_work(true);
    play.send("cmd:stage_resources", "stage", stage_payload("op-1", "org/model"));
    wait_until([&] { return play.backend->background_work_running() == 1; });
    // Keeps the operation alive for the checks below; once the clean-up has removed it, the
    // registry can no longer return it.
    const auto operation = play.operations->find("op-1");
    auto lock = play.locks.lock_for("org/model", cache::ModelTarget::Primary);

    // The checks that follow do not wait, so the command must have been dropped by the time this
    // call returns.
    play.end_session();
    EXPECT_FALSE(play.has_reply("stage")) << "an aborted command gets no reply";
    EXPECT_TRUE(operation->cancel_requested());
    EXPECT_TRUE(play.backend->staging_now().empty()) << "the stage itself was dropped";
    EXPECT_TRUE(registered(play, "op-1")) << "a part still writes: the target stays held";
    EXPECT_TRUE((*lock)->held());

    play.backend->end_background_work();
    // Released has to be the last step of the clean-up: the checks below do not wait, so the id
    // and the lock must already be free when it shows.
    wait_until([&] { return operation->cleanup_state() == staging::StageCleanupState::Released; });
    EXPECT_FALSE(registered(play, "op-1"));
    EXPECT_FALSE((*lock)->held());
    EXPECT_FALSE(fs::exists(staging::hub_repo_dir(play.primary(), "org/model")));
}

// One stage is dropped while it holds the permit and the other while it queues for it. Neither may
// leave an operation, a permit or a waiter behind.
TEST(StageCommandGuard, ASessionEndingWhileStagesWaitLeavesNoOperationOrLockBehind) {
    StagingSession play;
    play.backend->hold("org/model");
    play.send("cmd:stage_resources", "first", stage_payload("op-1", "org/model"));
    wait_until([&] { return play.backend->staging_now().contains("org/model"); });
    play.send("cmd:stage_resources", "second", stage_payload("op-2", "org/model"));
    auto lock = play.locks.lock_for("org/model", cache::ModelTarget::Primary);
    wait_until([&] { return (*lock)->waiting() == 1; });
    // Both pointers are taken before the session ends, since their clean-up state is read after
    // the registry has let go of them.
    const auto first = play.operations->find("op-1");
    const auto second = play.operations->find("op-2");

    play.end_session();
    // The clean-up goes on after the session has ended, so both operations are awaited before the
    // registry and the lock are checked.
    wait_until([&] {
        return first->cleanup_state() == staging::StageCleanupState::Released &&
               second->cleanup_state() == staging::StageCleanupState::Released;
    });
    EXPECT_TRUE(play.operations->list().empty());
    EXPECT_EQ((*lock)->waiting(), 0u);
    EXPECT_FALSE((*lock)->held());
    EXPECT_FALSE(play.has_reply("first"));
    EXPECT_FALSE(play.has_reply("second"));
}

// The clean-up needs a running executor to wait on. When there is none, the guard keeps the
// operation registered instead of freeing a target that might still be written to.
TEST(StageCommandGuard, WithoutARuntimeTheOperationIsRetainedAndReportedSo) {
    test_support::LogCapture capture;
    auto registry = std::make_shared<staging::StageOperations>();
    auto operation = std::make_shared<staging::StageOperation>("org/model", cache::ModelTarget::Shared,
                                                               std::make_shared<staging::StoredRateLimit>(0), 0);
    ASSERT_TRUE(registry->register_operation("op-r", operation).has_value());
    {
        // Declared before the guard so that it is destroyed after it, and the guard's executor is
        // still valid when its destructor runs at the end of the block.
        boost::asio::io_context stopped;
        stopped.stop();
        staging::StageCommandGuard guard(registry, "op-r", operation, stopped.get_executor());
    }
    const auto lines = capture.finish();

    EXPECT_EQ(operation->cleanup_state(), staging::StageCleanupState::Retained);
    EXPECT_TRUE(operation->cancel_requested());
    ASSERT_EQ(registry->list().size(), 1u);
    // A retained operation stays in the list but is told apart from a live one, which is listed as
    // "running".
    EXPECT_EQ(registry->list()[0].state, "abandoned");
    const auto errors = test_support::lines_with_message(lines, "stage command dropped without a cleanup runtime; target retained");
    // Exactly one error is logged, and its fields name the operation, the repository and the
    // target, so the retained target can be found from the log.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["level"], "ERROR");
    EXPECT_EQ(errors[0]["fields"]["operation_id"], "op-r");
    EXPECT_EQ(errors[0]["fields"]["repo_id"], "org/model");
    EXPECT_EQ(errors[0]["fields"]["target_storage"], "Shared");
    EXPECT_EQ(errors[0]["fields"]["error"], "the runtime has stopped");
}

// A retained operation never reaches the released state, so a cancel must answer with an error
// rather than wait for it or claim that the work has stopped.
TEST(CancelStageResources, ARetainedOperationIsReportedAsNotStopped) {
    StagingSession play;
    auto operation = std::make_shared<staging::StageOperation>("org/model", cache::ModelTarget::Primary,
                                                               std::make_shared<staging::StoredRateLimit>(0), 0);
    ASSERT_TRUE(play.operations->register_operation("op-r", operation).has_value());
    {
        boost::asio::io_context idle;  // never run: no thread of it is this one
        // Destroyed at the end of this block without having been completed, which is what leaves
        // the operation retained before the cancel is sent.
        staging::StageCommandGuard guard(play.operations, "op-r", operation, idle.get_executor());
    }
    EXPECT_EQ(error_of(play.reply_to("cmd:cancel_stage_resources", "c", cancel_payload("op-r"))),
              "Staging stop not confirmed for op-r; the target remains retained");
}

}  // namespace
}  // namespace tamber_worker
