// What the staging module claims and how it reads payloads, through the real
// router, and its capability report.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "cache/cache_status.hpp"
#include "staging/module.hpp"
#include "staging/staging_fixture.hpp"
#include "support/config_fixtures.hpp"
#include "util/unique_fd.hpp"

namespace tamber_worker {
namespace {

using staging_test::StagingSession;
namespace fs = std::filesystem;

// The claimed names are compared as an ordered list, so a command added, dropped or moved in the
// table fails here.
TEST(StagingDispatch, ClaimsEighteenCommandsButNotExtendStageSources) {
    StagingSession play;
    const std::vector<std::string_view> claimed(play.module->commands().begin(), play.module->commands().end());
    EXPECT_EQ(claimed, (std::vector<std::string_view>{
                           "cmd:stage_resources", "cmd:cancel_stage_resources", "cmd:list_stage_operations",
                           "cmd:update_stage_limits", "cmd:update_inference_pressure", "cmd:launch_recipe",
                           "cmd:refresh_cache_status", "cmd:describe_model_files", "cmd:probe_origin",
                           "cmd:scan_model_caches", "cmd:list_unowned_models", "cmd:delete_unowned_model",
                           "cmd:delete_cached_model", "cmd:delete_cached_model_files", "cmd:delete_origin_model",
                           "cmd:evict_stale", "cmd:seed_model_to_origin", "cmd:pull_inventory"}));
    EXPECT_EQ(play.module->name(), "staging");

    // The same payload goes in twice. The router refuses the command because the module does not
    // claim it, while the module called directly still answers: it echoes the operation id and
    // reports 0 added for the empty source list.
    const json::Value payload{{"operationId", "op-1"}, {"sources", json::Value::array()}};
    const json::Value routed = play.reply_to("cmd:extend_stage_sources", "r1", payload);
    EXPECT_EQ(routed.value("error", ""), "not implemented: cmd:extend_stage_sources");
    const auto direct = play.call_directly("cmd:extend_stage_sources", payload);
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(*direct, (json::Value{{"operationId", "op-1"}, {"added", 0}}));
}

TEST(StagingDispatch, ANameOutsideTheTableIsAnUnavailableCapability) {
    StagingSession play;
    // This name is one letter short of the claimed "cmd:stage_resources", so a prefix or loose
    // match would be caught. The module returns an error value that carries a kind as well as the
    // text.
    const auto result = play.call_directly("cmd:stage_resource", json::Value::object());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), router::CommandError::Kind::CapabilityUnavailable);
    EXPECT_EQ(result.error().display(), "capability unavailable: staging owns no command cmd:stage_resource");
}

// An array is read by position and an object by key. For example [true, "throttled", 2048] fills
// active, mode and floorBytesPerSecond in that order. In an object an unknown key is ignored, and
// a missing mode or floor becomes "strict" or null.
TEST(StagingDispatch, ReadsTypedPayloadsAsObjectsOrArrays) {
    StagingSession play;
    const struct {
        std::string type;
        json::Value payload;
        // The reply is held as text, so the comparison also covers key order and whether a null is
        // written out. The two "op-x" cases show that an unknown operation is no error: the reply
        // says updated false or found false.
        std::string reply;
    } cases[] = {
        {"cmd:update_inference_pressure", json::Value::array({true, "throttled", 2048}),
         R"({"active":true,"mode":"throttled","floorBytesPerSecond":2048})"},
        {"cmd:update_inference_pressure", json::Value{{"active", false}, {"unknown", 1}},
         R"({"active":false,"mode":"strict","floorBytesPerSecond":null})"},
        {"cmd:update_stage_limits", json::Value::array({"op-x", 10, 2}),
         R"({"operationId":"op-x","maxBytesPerSecond":10,"maxConnections":2,"updated":false})"},
        {"cmd:cancel_stage_resources", json::Value::array({"op-x", "shared", false, nullptr}),
         R"({"acknowledged":true,"stopped":true,"found":false,"cleanup":"not_requested"})"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets its own request id, ok-0 to ok-3. A reply without data turns into a null
        // value, which matches no expected text, and the whole reply is then printed with its
        // error.
        const json::Value reply = play.reply_to(c.type, "ok-" + std::to_string(n++), c.payload);
        EXPECT_EQ(json::dump(reply.value("data", json::Value())), c.reply) << json::dump(reply);
    }
}

// The cases cover a missing field, a wrong type, an unknown variant, a short array and a wrong
// type inside an array. The array form needs every element: cancel is refused with two, though the
// test above shows it accepts null as the fourth.
TEST(StagingDispatch, APayloadThatCannotBeReadDoesNothing) {
    StagingSession play;
    const struct {
        std::string type;
        json::Value payload;
        std::string error;
    } cases[] = {
        {"cmd:update_inference_pressure", json::Value{{"mode", "strict"}}, "bad payload: missing field `active`"},
        {"cmd:update_inference_pressure", json::Value{{"active", "yes"}},
         "bad payload: invalid type: string \"yes\", expected a boolean"},
        {"cmd:cancel_stage_resources", json::Value{{"operationId", "x"}, {"targetStorage", "elsewhere"}},
         "bad payload: unknown variant `elsewhere`, expected `primary` or `shared`"},
        {"cmd:cancel_stage_resources", json::Value::array({"op-x", "shared"}),
         "bad payload: invalid length 2, expected struct StageControlCommand with 4 elements"},
        {"cmd:stage_resources", json::Value::array({"op-x", "primary"}),
         "bad payload: invalid type: string \"op-x\", expected struct ModelRef"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const json::Value reply = play.reply_to(c.type, "bad-" + std::to_string(n++), c.payload);
        // A command that wrongly succeeds has no error key, so the empty default fails the
        // comparison.
        EXPECT_EQ(reply.value("error", ""), c.error) << json::dump(reply);
    }
    // Checked after the whole loop: the refused stage request must not have left an operation
    // behind, not even a failed one.
    EXPECT_TRUE(play.operations->list().empty());
}

TEST(StagingDescribe, NamesThePrimaryCacheFolderAndStaysAvailable) {
    StagingSession play;
    const std::string folder = play.primary().string();
    EXPECT_EQ(play.module->describe(*play.context).detail, "cache ready: " + folder);

    // The manifest's disk cannot serve (something that is no folder is
    // there): it is left out, and the next folder in line is the primary.
    const fs::path fallback = play.primary().parent_path() / "fallback";
    // The variable is set after the session was built, yet the next description names this folder,
    // so the candidates are worked out when the status is asked for and not fixed at construction.
    testing::ScopedEnv env("TMBR_CACHE_HOST_PATH", fallback.string());
    // The folder has to go first, since a file cannot be opened for writing where a directory
    // stands. The temporary stream closes at the end of its statement, so the file is on disk
    // before the status is read.
    fs::remove_all(play.primary());
    std::ofstream(play.primary()) << "not a folder";
    // Reading the status makes no folder: the next one in line is named,
    // missing until the start or a staging makes it.
    EXPECT_EQ(play.module->describe(*play.context).detail, "primary cache dir missing: " + fallback.string());
    // Guards the rule that describing only reads: a missing fallback is named but not created.
    EXPECT_FALSE(fs::exists(fallback));
    fs::create_directories(fallback);
    EXPECT_EQ(play.module->describe(*play.context).detail, "cache ready: " + fallback.string());

    // The disk's folder gone (a disk not mounted) is never made.
    fs::remove(play.primary());
    // With nothing at the primary path, the answer must equal the one given when a plain file
    // stood there. The capability is kept whole so that its name and availability are checked
    // along with the detail.
    const router::Capability capability = play.module->describe(*play.context);
    EXPECT_EQ(capability.name, "staging");
    EXPECT_TRUE(capability.available);
    EXPECT_EQ(capability.detail, "cache ready: " + fallback.string());
    EXPECT_FALSE(fs::exists(play.primary()));
    // Still routed: the module is available whatever the cache says.
    EXPECT_EQ(play.reply_to("cmd:list_stage_operations", "list").value("data", json::Value()), (json::Value{{"operations", json::Value::array()}}));
}

// A primary cache disk on a read-only mount lists well, but staging could
// write nothing there: it is left out, and the next folder in line serves.
TEST(StagingDescribe, AReadOnlyPrimaryDiskIsLeftOut) {
    StagingSession play;
    const std::string folder = play.primary().string();
    const fs::path fallback = play.primary().parent_path() / "fallback";
    testing::ScopedEnv env("TMBR_CACHE_HOST_PATH", fallback.string());
    // Made as the start makes it: the status only reads.
    fs::create_directories(fallback);
    // The read-only mount is made in a child process with its own mount namespace, so it vanishes
    // with the child and the parent's view of the folder does not change.
    const pid_t child = ::fork();
    if (child == 0) {
        // The order matters. The mounts are made private first so that nothing spreads to the
        // parent's namespace. The folder is then bound onto itself to become a mount of its own,
        // and only a second call can make that read-only, because Linux ignores the read-only flag
        // on the first bind. Any failure, such as a lack of privilege, exits with 77.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            ::_exit(77);
        }
        // From here the child reports through its exit code, because a failed expectation in it
        // would not reach the parent's results. It leaves by _exit, which skips destructors and so
        // keeps the session's cleanup for the parent.
        const std::string detail = play.module->describe(*play.context).detail;
        const util::UniqueFd held(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // Confirms that the mount really took effect: the folder must be readable but not
        // writable. Otherwise the child exits with 2, which tells a bad setup apart from a wrong
        // description, which exits with 1.
        const cache::PathAccess access = held.valid() ? cache::probe_access_at(held.get()) : cache::PathAccess{};
        if (detail != "cache ready: " + fallback.string()) {
            std::fprintf(stderr, "detail: %s\n", detail.c_str());
            ::_exit(1);
        }
        ::_exit(access.exists && access.readable && !access.writable ? 0 : 2);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // The skip must be tested before the expectation below, which would count 77 as a failure.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "mount namespaces are not available";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    // The parent never saw the read-only mount, so with the same environment the primary is chosen
    // again.
    EXPECT_EQ(play.module->describe(*play.context).detail, "cache ready: " + folder) << "writable again outside";
}

TEST(StagingTasks, ReapsLeftoverProcessEnginesBeforeWatchingTheHubUnderTheProcessRuntime) {
    for (const std::string runtime : {"PROCESS", "docker"}) {
        SCOPED_TRACE(runtime);
        // Set before the session is built, so construction and task start both see the runtime.
        // The upper-case spelling must be recognised too.
        testing::ScopedEnv env("TMBR_ENGINE_RUNTIME", runtime);
        StagingSession play;
        // The failure and the log capture are in place before the tasks start, so a warning from
        // the first step is not missed.
        play.backend->reap_failure = "process-workloads.json: invalid data";
        test_support::LogCapture capture;
        const auto tasks = play.module->spawn_tasks(play.context);
        ASSERT_EQ(tasks.size(), 2u);
        // Each task is run to its end before the counters and the log are read; otherwise the
        // checks would race with the work.
        for (const auto& task : tasks) play.runtime.run(task.wait());
        const auto warnings =
            test_support::lines_with_message(capture.finish(), "could not reap process-runtime workloads from a previous worker");

        const bool process = runtime == "PROCESS";
        // Only the process runtime reaps. The injected failure must end in a warning and not stop
        // the hub watch or the status publication.
        EXPECT_EQ(play.backend->reaps.load(), process ? 1 : 0);
        EXPECT_EQ(play.backend->hub_watches.load(), process ? 101 : 1) << "the watch starts after the reaping, failed or not";
        EXPECT_EQ(play.backend->status_publications.load(), 1);
        // A fatal check, because the first warning is indexed below and must exist.
        ASSERT_EQ(warnings.size(), process ? 1u : 0u);
        if (process) {
            EXPECT_EQ(warnings[0]["level"], "WARN");
            EXPECT_EQ(warnings[0]["fields"]["error"], "process-workloads.json: invalid data");
        }
    }
}

}  // namespace
}  // namespace tamber_worker
