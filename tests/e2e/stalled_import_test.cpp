// A model import never waits without end for what another user controls.
// The child that holds a user's rights in that user's folder can be stopped
// by that user (SIGSTOP): a probe, an import and a deletion of the folder are
// each answered as failed, naming the folder and that its owner's process did
// not answer; the controller session the command came on ends and comes back
// when the controller drops it; and SIGTERM ends the worker within 2 s. A
// source on a file system that stops answering (bindfs, stopped) ends the
// same way, whatever phase meets it.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>

#include "e2e/staging_road.hpp"
#include "support/stopped_children.hpp"

namespace tamber_worker::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uid_t kStalledOtherUser = 65534;
// The figures the worker keeps: a command waiting on a stopped child is
// answered within 15 s (the child's 10 s and some), and SIGTERM ends it
// within 2 s.
constexpr std::chrono::milliseconds kStalledAnswered = 15s;
constexpr std::chrono::milliseconds kStalledEnded = 2s;
constexpr std::string_view kStalledImportRoot = "/var/lib/tamber/import";

class StalledImportTest : public StagingRoadTest {
protected:
    // A hub folder at `top` holding `count` repositories ("org/theirs", then
    // "org/theirs-N"), each with a config and a weights file of `weights` bytes.
    void make_hub_folder(const std::string& top, std::uint64_t weights, std::size_t count = 1) {
        for (std::size_t index = 0; index < count; ++index) {
            const std::string id = index == 0 ? "org/theirs" : fmt::format("org/theirs-{}", index);
            const std::string repo = fmt::format("{}/hub/{}", top, repo_dir_name(id));
            host().write_file(repo + "/refs/main", std::string(kRoadRevision));
            const std::string snapshot = fmt::format("{}/snapshots/{}", repo, kRoadRevision);
            host().write_file(snapshot + "/config.json", R"({"model_type":"llama"})");
            testing::write_test_content(host().path(snapshot + "/model.safetensors"), weights, 17);
        }
    }

    static Json data_of(const std::optional<nlohmann::ordered_json>& response, Process& worker) {
        if (!response) {
            ADD_FAILURE() << "no answer; the worker's log:\n" << worker.err();
            return Json();
        }
        const Json& payload = (*response)["payload"];
        if (!payload.value("success", false)) {
            ADD_FAILURE() << payload.dump();
            return Json();
        }
        return payload["data"];
    }

    static Json import_payload(const Json& probed, const std::string& operation_id) {
        Json ids = Json::array();
        for (const auto& unit : probed["units"]) ids.push_back(unit["id"]);
        return Json{{"operationId", operation_id},
                    {"path", probed["canonicalPath"]},
                    {"mode", "copy"},
                    {"expected", probed},
                    {"selectedUnitIds", ids}};
    }

    static Json delete_payload(const Json& probed) {
        Json ids = Json::array();
        for (const auto& unit : probed["units"]) ids.push_back(unit["id"]);
        return Json{{"path", probed["canonicalPath"]}, {"expected", probed}, {"selectedUnitIds", ids}};
    }

    // A command's answer as failed, once it came within `limit` of `asked`:
    // the command's error, or its import's failed status with the reasons.
    // "(no answer)" otherwise, "(not failed)" with the answer when it did not fail.
    static std::string failure_within(testing::WsSession& session, const std::string& request_id,
                                      Clock::time_point asked, std::chrono::milliseconds limit) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(asked + limit - Clock::now());
        const auto response = session.wait_for_response(request_id, std::max(left, 0ms));
        if (!response) return "(no answer)";
        const Json& payload = (*response)["payload"];
        if (payload.value("success", false) && payload["data"].value("status", "") != "failed") {
            return "(not failed) " + payload.dump();
        }
        return payload.dump();
    }

    // SIGTERM, and how long the worker took to end (its exit status checked).
    static std::chrono::milliseconds end_worker(Process& worker) {
        const Clock::time_point signalled = Clock::now();
        worker.send_signal(SIGTERM);
        const auto exit = worker.wait_exit(kWait);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled);
        EXPECT_TRUE(exit) << "the worker did not end after SIGTERM; its log:\n" << worker.err();
        if (exit) EXPECT_EQ(exit->code, 0) << worker.err();
        return took;
    }
};

class StoppedOwnerChild : public StalledImportTest {};

TEST_F(StoppedOwnerChild, EveryPhaseIsAnsweredTheSessionComesBackAndSigtermEndsTheWorker) {
    enum class Phase { Probe, Import, Delete };
    struct Case {
        const char* name;
        Phase phase;
    };
    const std::string theirs = fmt::format("{}/theirs", kStalledImportRoot);
    // Many repositories: the child reads each one's refs, long enough a
    // while for the user to stop it.
    make_hub_folder(theirs, 4 * 1024, 40);
    ASSERT_EQ(std::system(fmt::format("chown -R {0}:{0} '{1}'", kStalledOtherUser, host().path(theirs).string()).c_str()), 0);

    for (const Case& item : {Case{"probe", Phase::Probe}, Case{"import", Phase::Import}, Case{"delete", Phase::Delete}}) {
        SCOPED_TRACE(item.name);
        auto running = start_registered_worker({{"TMBR_ENGINE_RUNTIME", "docker"}});
        ASSERT_TRUE(running.session);
        Process& worker = *running.worker;
        const Json probed =
            data_of(running.session->command("cmd:probe_model_folder", Json{{"path", theirs}}, kWait), worker);
        ASSERT_EQ(probed.value("kind", ""), "hub_cache") << probed.dump();
        int round = 0;
        // The command of this phase, sent on `session`; its request id.
        const auto send = [&](testing::WsSession& session) {
            ++round;
            switch (item.phase) {
            case Phase::Probe: return session.send_command("cmd:probe_model_folder", Json{{"path", theirs}});
            case Phase::Import:
                return session.send_command("cmd:import_model_folder",
                                            import_payload(probed, fmt::format("op-stopped-{}", round)));
            case Phase::Delete: return session.send_command("cmd:delete_model_folder_units", delete_payload(probed));
            }
            return std::string();
        };

        // Answered as failed, naming the folder and its owner's process.
        {
            testing::UserStopsItsChildren user(worker.pid(), kStalledOtherUser);
            const Clock::time_point asked = Clock::now();
            const std::string request_id = send(*running.session);
            ASSERT_TRUE(user.wait_stopped(1, kWait)) << "no child of the user's was made";
            const std::string failure = failure_within(*running.session, request_id, asked, kStalledAnswered);
            std::cout << fmt::format("[stopped child] {}: {}", item.name, failure) << std::endl;
            EXPECT_FALSE(failure.starts_with("(")) << failure;
            EXPECT_NE(failure.find("did not answer"), std::string::npos) << failure;
            EXPECT_NE(failure.find(theirs), std::string::npos) << failure;
        }

        // The controller drops the session while a command waits on a
        // stopped child: the worker comes back on a new one.
        std::shared_ptr<testing::WsSession> session;
        {
            testing::UserStopsItsChildren user(worker.pid(), kStalledOtherUser);
            (void)send(*running.session);
            ASSERT_TRUE(user.wait_stopped(1, kWait)) << "no child of the user's was made";
            running.session->drop();
            session = controller_->wait_for_session(sessions_, kStalledAnswered);
            ASSERT_TRUE(session) << "the worker did not come back; its log:\n" << worker.err();
            ++sessions_;
            ASSERT_TRUE(session->wait_for_type("worker:register", kWait));
            session->send_register_ack();
            if (item.phase == Phase::Import) {
                // Still waiting on its child: the operator's cancel ends it at once.
                const auto cancelled = session->command(
                    "cmd:cancel_model_import", Json{{"operationId", fmt::format("op-stopped-{}", round)}}, 5s);
                EXPECT_TRUE(cancelled && (*cancelled)["payload"].value("success", false))
                    << (cancelled ? cancelled->dump() : std::string("(no answer)"));
            }
        }

        // SIGTERM with a stopped child: the worker ends within 2 s.
        testing::UserStopsItsChildren user(worker.pid(), kStalledOtherUser);
        (void)send(*session);
        ASSERT_TRUE(user.wait_stopped(1, kWait)) << "no child of the user's was made";
        std::this_thread::sleep_for(300ms);
        const auto took = end_worker(worker);
        std::cout << fmt::format("[stopped child] {}: exited {} ms after SIGTERM", item.name, took.count()) << std::endl;
        EXPECT_LT(took, kStalledEnded) << "took " << took.count() << " ms";
    }
    // Nothing of the user's folder was removed.
    EXPECT_TRUE(host().read_file(fmt::format("{}/hub/{}/refs/main", theirs, repo_dir_name("org/theirs"))));
}

// A source on a file system that stops answering (bindfs, stopped). The
// repository's weights lie in a folder bindfs serves inside the source
// folder, read slowly so that a read is caught midway: whatever phase meets
// the stopped file system (the probe's walk, the import's walk before its
// copy, the comparison behind already_present, the copy) is answered as
// failed within 15 s naming the folder, and SIGTERM ends the worker within 2 s.
class StalledImportSource : public StalledImportTest {
protected:
    static constexpr std::string_view kBacking = "/var/lib/tamber/backing";
    static constexpr std::uint64_t kWeightsBytes = 16u << 20;

    void TearDown() override {
        if (bindfs_) {
            // Never left stopped: the mount goes, and the daemon with it.
            ::kill(bindfs_->pid(), SIGCONT);
            auto unmount = host().start({"umount", "-l", weights_folder()}, {});
            (void)unmount->wait_exit(kWait);
            (void)bindfs_->wait_exit(5s);
            bindfs_.reset();
        }
        StalledImportTest::TearDown();
    }

    std::string weights_folder() const {
        return fmt::format("{}/hub/{}/snapshots/{}/weights", source_, repo_dir_name("org/theirs"), kRoadRevision);
    }

    // A hub folder at `source_` with one repository whose config lies on the
    // source's own file system and whose weights lie in a folder bindfs
    // serves from `kBacking`; false when FUSE cannot be used here.
    bool make_source_with_slow_weights() {
        const std::string repo = fmt::format("{}/hub/{}", source_, repo_dir_name("org/theirs"));
        host().write_file(repo + "/refs/main", std::string(kRoadRevision));
        host().write_file(fmt::format("{}/snapshots/{}/config.json", repo, kRoadRevision), R"({"model_type":"llama"})");
        fs::create_directories(host().path(kBacking));
        testing::write_test_content(host().path(fmt::format("{}/model.safetensors", kBacking)), kWeightsBytes, 17);
        fs::create_directories(host().path(weights_folder()));
        bindfs_ = host().start({"bindfs", "-f", "--read-rate=4M", std::string(kBacking), weights_folder()}, {});
        // Mounted once the folder lies on another file system than its parent.
        const fs::path folder = host().path(weights_folder());
        for (int look = 0; look < 200; ++look) {
            struct stat inside {};
            struct stat above {};
            if (::stat(folder.c_str(), &inside) == 0 && ::stat(folder.parent_path().c_str(), &above) == 0 &&
                inside.st_dev != above.st_dev) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // The bytes of the largest file of the cache folder's staging area.
    std::uint64_t staged_bytes() {
        std::uint64_t largest = 0;
        std::error_code error;
        const fs::path area = host().path(fmt::format("{}/hub/.staging-tmp", kRoadCache));
        for (fs::recursive_directory_iterator it(area, error), end; !error && it != end; it.increment(error)) {
            if (it->is_regular_file(error) && !it->is_symlink(error)) largest = std::max<std::uint64_t>(largest, it->file_size(error));
        }
        return largest;
    }

    // The bytes bindfs has read so far (its own reads of the backing files
    // among them).
    std::uint64_t bindfs_read_bytes() const {
        std::ifstream io(fmt::format("/proc/{}/io", bindfs_->pid()));
        std::string key;
        std::uint64_t value = 0;
        while (io >> key >> value) {
            if (key == "rchar:") return value;
        }
        return 0;
    }

    // Until `grown` has grown by a megabyte.
    static bool grows(const std::function<std::uint64_t()>& grown) {
        const std::uint64_t before = grown();
        for (const Clock::time_point until = Clock::now() + kWait; Clock::now() < until;) {
            if (grown() >= before + (1u << 20)) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    std::string source_ = fmt::format("{}/slow", kStalledImportRoot);
    std::unique_ptr<Process> bindfs_;
};

TEST_F(StalledImportSource, EveryPhaseMeetingAFileSystemThatStopsAnsweringFailsAndSigtermEndsTheWorker) {
    if (std::system("command -v bindfs >/dev/null") != 0) GTEST_SKIP() << "bindfs is not installed";
    if (!make_source_with_slow_weights()) GTEST_SKIP() << "FUSE cannot be mounted here: " << bindfs_->err();
    enum class Phase { Probe, ImportWalk, Comparison, Copy };
    struct Case {
        const char* name;
        Phase phase;
    };
    // A call left waiting in the stopped file system ends with the process
    // (the kernel kills it at exit), but it cannot be stopped: the leak
    // checker of a sanitized build, which stops every thread at the exit,
    // would wait for the file system.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    const std::string no_leak_check = std::string(sanitizer != nullptr ? sanitizer : "") + ":detect_leaks=0";
    for (const Case& item : {Case{"probe mid-walk", Phase::Probe}, Case{"import walk", Phase::ImportWalk},
                             Case{"copy", Phase::Copy}, Case{"already-present comparison", Phase::Comparison}}) {
        SCOPED_TRACE(item.name);
        auto running = start_registered_worker({{"TMBR_ENGINE_RUNTIME", "docker"}, {"ASAN_OPTIONS", no_leak_check}});
        ASSERT_TRUE(running.session);
        Process& worker = *running.worker;
        const Json probed =
            data_of(running.session->command("cmd:probe_model_folder", Json{{"path", source_}}, kWait), worker);
        ASSERT_EQ(probed.value("kind", ""), "hub_cache") << probed.dump();
        int round = 0;
        const auto import = [&] {
            return running.session->send_command(
                "cmd:import_model_folder", import_payload(probed, fmt::format("op-stalled-{}", ++round)));
        };
        if (item.phase == Phase::Comparison) {
            // Published once: the next import compares the hub's bytes with the source's.
            const auto published = running.session->wait_for_response(import(), kWait);
            ASSERT_TRUE(published) << worker.err();
            ASSERT_EQ((*published)["payload"]["data"].value("status", ""), "completed") << published->dump();
        }
        // The phase's command, sent so that it meets the stopped file system;
        // its request id.
        const auto stall = [&]() -> std::string {
            if (item.phase == Phase::Probe || item.phase == Phase::ImportWalk) {
                EXPECT_EQ(::kill(bindfs_->pid(), SIGSTOP), 0);
                // Past what the kernel keeps of the folder's entries (a second).
                std::this_thread::sleep_for(1500ms);
                if (item.phase == Phase::Probe) {
                    return running.session->send_command("cmd:probe_model_folder", Json{{"path", source_}});
                }
                return import();
            }
            const std::string request_id = import();
            const bool reading = item.phase == Phase::Copy ? grows([this] { return staged_bytes(); })
                                                           : grows([this] { return bindfs_read_bytes(); });
            EXPECT_TRUE(reading) << worker.err();
            EXPECT_EQ(::kill(bindfs_->pid(), SIGSTOP), 0);
            return request_id;
        };

        // Answered as failed within 15 s, naming the folder.
        {
            const std::string request_id = stall();
            const std::string failure = failure_within(*running.session, request_id, Clock::now(), kStalledAnswered);
            std::cout << fmt::format("[stalled source] {}: {}", item.name, failure) << std::endl;
            EXPECT_FALSE(failure.starts_with("(")) << failure;
            EXPECT_NE(failure.find("did not answer"), std::string::npos) << failure;
            EXPECT_NE(failure.find(source_), std::string::npos) << failure;
            ASSERT_EQ(::kill(bindfs_->pid(), SIGCONT), 0);
            // What the given-up calls were reading comes in first.
            std::this_thread::sleep_for(500ms);
        }

        // Stopped again in the same phase: SIGTERM ends the worker within 2 s.
        (void)stall();
        std::this_thread::sleep_for(500ms);
        const auto took = end_worker(worker);
        std::cout << fmt::format("[stalled source] {}: exited {} ms after SIGTERM", item.name, took.count())
                  << std::endl;
        EXPECT_LT(took, kStalledEnded) << "took " << took.count() << " ms";
        ASSERT_EQ(::kill(bindfs_->pid(), SIGCONT), 0);
    }
}

}  // namespace
}  // namespace tamber_worker::e2e
