// Crash consistency of staging through the real worker: the worker is killed
// with SIGKILL at random moments while it stages a model (during the
// download, as it publishes, while it verifies), and started again each
// time. The next staging completes with the exact model; no file of the model
// is ever visible in its snapshot unless whole and right, the ref never names
// the revision before every file is there, and once a staging succeeds
// nothing of the transfer is left in the cache.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <csignal>
#include <random>
#include <string>
#include <vector>

#include "e2e/staging_road.hpp"

namespace tamber_worker::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kCrashStageWait = 120s;
constexpr std::size_t kRounds = 4;

// One file large enough to be fetched in ranged parts with a resume sidecar,
// the others as single streams.
const std::vector<std::pair<std::string, std::uint64_t>> kCrashModelFiles{
    {"config.json", 2'345},
    {"model-00001-of-00002.safetensors", (64u << 20) + 4'097},
    {"model-00002-of-00002.safetensors", (3u << 20) + 11},
    {"tokenizer/tokenizer.json", 50'003},
};

// When to kill the worker.
struct Trigger {
    enum class Kind {
        bytes,      // once this share of the model is on disk
        snapshot,   // once the revision's snapshot folder appears
        verifying,  // once the ref is written or verification is reported, after a short random delay
    };
    Kind kind;
    double share = 0;
    std::chrono::milliseconds delay{0};
};

class StagingCrashes : public StagingRoadTest {
protected:
    // Bytes of the model on disk: the staging area's files (without their
    // sidecars) and the snapshot's.
    std::uint64_t bytes_on_disk(const std::string& repo_id) {
        std::uint64_t total = 0;
        const fs::path hub = host().path(std::string(kRoadCache) + "/hub");
        std::error_code error;
        for (const fs::path& root : {hub / ".staging-tmp" / repo_dir_name(repo_id), host().path(snapshot_path(repo_id))}) {
            for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
                if (it->is_regular_file(error) && it->path().filename().string().find(".tmbr") == std::string::npos) {
                    total += allocated_bytes(it->path());
                }
            }
            error.clear();
        }
        return total;
    }

    bool exists(const std::string& inside) {
        std::error_code error;
        return fs::exists(fs::symlink_status(host().path(inside), error));
    }

    // Polled every millisecond: only the frames that mention it are parsed.
    static bool verifying_reported(const testing::WsSession& session, const std::string& operation_id) {
        if (!session.wait_for_message_containing("verifying", [](const auto&) { return true; }, 0ms)) return false;
        for (const auto& record : activities(session, operation_id)) {
            const auto& activity = record["activity"];
            if (activity.is_object() && activity.value("detail", "").find("verifying") != std::string::npos) return true;
        }
        return false;
    }

    // Waits for the trigger; false when the staging was answered first.
    bool wait_for(const Trigger& trigger, const std::string& repo_id, const testing::WsSession& session,
                  const std::string& request_id, const std::string& operation_id) {
        const auto deadline = std::chrono::steady_clock::now() + kCrashStageWait;
        while (std::chrono::steady_clock::now() < deadline) {
            if (session.wait_for_response(request_id, 0ms)) return false;
            bool fired = false;
            switch (trigger.kind) {
                case Trigger::Kind::bytes:
                    fired = static_cast<double>(bytes_on_disk(repo_id)) >= trigger.share * static_cast<double>(model_bytes());
                    break;
                case Trigger::Kind::snapshot:
                    fired = exists(snapshot_path(repo_id));
                    break;
                case Trigger::Kind::verifying:
                    fired = exists(repo_path(repo_id) + "/refs/main") || verifying_reported(session, operation_id);
                    break;
            }
            if (fired) {
                std::this_thread::sleep_for(trigger.delay);
                return !session.wait_for_response(request_id, 0ms);
            }
            std::this_thread::sleep_for(1ms);
        }
        ADD_FAILURE() << "the trigger never fired";
        return false;
    }

    // Where the killed staging stood, by what it left.
    std::string phase_left(const std::string& repo_id) {
        if (!exists(snapshot_path(repo_id))) return "download";
        if (!exists(repo_path(repo_id) + "/refs/main")) return "publishing";
        if (!exists(repo_path(repo_id) + ".tmbr.manifest.ok")) return "verification";
        return "completion";
    }
};

TEST_F(StagingCrashes, KilledAtRandomMomentsTheNextStagingCompletesWithAnExactCache) {
    make_model(kCrashModelFiles);
    // A throttled hub, so that the kills land mid-transfer.
    set_faults({.trickle_bytes_per_second = 6u << 20});

    std::random_device device;
    const unsigned seed = device();
    SCOPED_TRACE(fmt::format("random seed {}", seed));
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> share(0.02, 0.97);
    std::uniform_int_distribution<int> delay_ms(0, 60);

    std::map<std::string, std::size_t> kills_by_phase;
    std::size_t kills = 0;
    std::size_t session_stagings = 0;
    for (std::size_t round = 0; round < kRounds; ++round) {
        const std::string repo_id = fmt::format("org/crash-{}", round);
        SCOPED_TRACE(repo_id);
        SnapshotWatcher watcher(host(), repo_id, files_);

        std::vector<Trigger> triggers;
        std::vector<double> shares{share(random), share(random), share(random), share(random)};
        std::ranges::sort(shares);
        for (const double at : shares) triggers.push_back({Trigger::Kind::bytes, at});
        triggers.push_back({Trigger::Kind::snapshot, 0, std::chrono::milliseconds(delay_ms(random) / 10)});
        triggers.push_back({Trigger::Kind::verifying, 0, std::chrono::milliseconds(delay_ms(random))});

        bool completed = false;
        for (std::size_t i = 0; i < triggers.size() && !completed; ++i) {
            auto running = start_registered_worker();
            ASSERT_TRUE(running.session);
            const std::string operation_id = fmt::format("op-crash-{}-{}", round, i);
            const std::string request_id =
                running.session->send_command("cmd:stage_resources", stage_payload(repo_id, operation_id));
            ++session_stagings;
            if (!wait_for(triggers[i], repo_id, *running.session, request_id, operation_id)) {
                // Done before the moment came: the staging must have succeeded.
                const auto response = running.session->wait_for_response(request_id, 0ms);
                ASSERT_TRUE(response);
                ASSERT_TRUE((*response)["payload"].value("success", false)) << response->dump() << running.worker->err();
                completed = true;
            } else {
                running.worker->send_signal(SIGKILL);
                const auto exit = running.worker->wait_exit();
                ASSERT_TRUE(exit);
                EXPECT_EQ(exit->signal, SIGKILL) << running.worker->err();
                ++kills;
                ++kills_by_phase[phase_left(repo_id)];
            }
            running.worker->send_signal(SIGKILL);
            (void)running.worker->wait_exit();
            watcher.look();
            ASSERT_EQ(watcher.violations(), std::vector<std::string>{}) << "after staging " << i;
        }

        // Started once more, the worker stages the model to its end.
        if (!completed) {
            auto running = start_registered_worker();
            ASSERT_TRUE(running.session);
            const auto response = running.session->command(
                "cmd:stage_resources", stage_payload(repo_id, fmt::format("op-crash-{}-final", round)), kCrashStageWait);
            ASSERT_TRUE(response) << running.worker->err();
            ASSERT_TRUE((*response)["payload"].value("success", false)) << response->dump() << "\n"
                                                                        << running.worker->err();
            EXPECT_EQ((*response)["payload"]["data"], (Json{{"staged", true}}));
            running.worker->send_signal(SIGTERM);
            ASSERT_TRUE(running.worker->wait_exit());
        }
        watcher.stop();
        watcher.look();
        EXPECT_EQ(watcher.violations(), std::vector<std::string>{});
        EXPECT_GT(watcher.looks(), 0u);
        expect_cache_exact(repo_id);
    }

    std::string phases;
    for (const auto& [phase, count] : kills_by_phase) phases += fmt::format(" {}={}", phase, count);
    std::cout << fmt::format("[crash] {} kills in {} stagings:{}", kills, session_stagings, phases) << std::endl;
    RecordProperty("kills", static_cast<int>(kills));
    EXPECT_GE(kills, 20u) << phases;
    EXPECT_GE(kills_by_phase["download"], 10u) << phases;
}

// Publishing a model of many files is aimed at, by inotify: the worker is
// killed as publishing writes the ownership marker, as it makes the repository
// folder, after a random number of files was moved into the snapshot, and as
// the ref is written. How far the worker got before the kill landed varies
// (renames on a tmpfs are fast); each next staging goes on from what the last
// one left, and the last one completes it.
class PublishWatch {
public:
    explicit PublishWatch(const std::vector<fs::path>& folders) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        for (const fs::path& folder : folders) {
            std::error_code error;
            if (fs::is_directory(folder, error)) (void)::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO);
        }
    }
    ~PublishWatch() { ::close(fd_); }
    PublishWatch(const PublishWatch&) = delete;
    PublishWatch& operator=(const PublishWatch&) = delete;

    // Waits up to the time-out; true once `count` events passed the filter.
    bool wait(std::chrono::milliseconds timeout, const std::function<bool(std::string_view)>& wanted,
              std::size_t count) {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return false;
        alignas(inotify_event) char buffer[16384];
        const ssize_t got = ::read(fd_, buffer, sizeof buffer);
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->len > 0 && wanted(event->name) && ++seen_ >= count) return true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
        return false;
    }

private:
    int fd_;
    std::size_t seen_ = 0;
};

TEST_F(StagingCrashes, KilledWhilePublishingTheNextStagingFinishesThePublication) {
    make_model_of_copies(150, 4'096 + 7);
    const std::string repo_id = "org/shards";
    const std::string name = repo_dir_name(repo_id);
    const fs::path hub = host().path(std::string(kRoadCache) + "/hub");
    const fs::path repo = host().path(repo_path(repo_id));
    const fs::path snapshot = host().path(snapshot_path(repo_id));
    fs::create_directories(hub);

    std::random_device device;
    const unsigned seed = device();
    SCOPED_TRACE(fmt::format("random seed {}", seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::size_t> moved(1, 60);
    struct Aim {
        std::function<bool(std::string_view)> event;
        std::size_t count;
    };
    const std::vector<Aim> aims{
        {[&name](std::string_view event) { return event == name + ".tmbr.lock"; }, 1},
        {[&name](std::string_view event) { return event == name; }, 1},
        {[](std::string_view event) { return event.starts_with("shard-"); }, moved(random)},
        {[](std::string_view event) { return event.starts_with("shard-"); }, moved(random)},
        {[](std::string_view event) { return event == ".main.tmbr-publish" || event == "main"; }, 1},
    };

    SnapshotWatcher watcher(host(), repo_id, files_);
    const auto file_requests = [this] { return files_.front().servers.front()->requests().size(); };
    std::map<std::string, std::size_t> kills_by_phase;
    bool completed = false;
    for (std::size_t attempt = 0; attempt <= aims.size() && !completed; ++attempt) {
        auto running = start_registered_worker();
        ASSERT_TRUE(running.session);
        std::optional<Aim> aim;
        if (attempt < aims.size()) aim = aims[attempt];
        PublishWatch watch({hub, repo, repo / "snapshots", snapshot, snapshot / "shards", repo / "refs"});
        const std::string request_id = running.session->send_command(
            "cmd:stage_resources", stage_payload(repo_id, fmt::format("op-publish-{}", attempt)));
        bool fire = false;
        const auto deadline = std::chrono::steady_clock::now() + kCrashStageWait;
        while (!fire && std::chrono::steady_clock::now() < deadline) {
            if (running.session->wait_for_response(request_id, 0ms)) break;
            fire = aim && watch.wait(5ms, aim->event, aim->count);
        }
        if (fire) running.worker->send_signal(SIGKILL);
        if (fire) {
            ASSERT_TRUE(running.worker->wait_exit());
            ++kills_by_phase[phase_left(repo_id)];
        } else {
            const auto response = running.session->wait_for_response(request_id, 0ms);
            ASSERT_TRUE(response) << "the staging did not end\n" << running.worker->err();
            ASSERT_TRUE((*response)["payload"].value("success", false)) << response->dump() << running.worker->err();
            completed = true;
            running.worker->send_signal(SIGTERM);
            ASSERT_TRUE(running.worker->wait_exit());
        }
        watcher.look();
        ASSERT_EQ(watcher.violations(), std::vector<std::string>{}) << "after staging " << attempt;
    }
    std::string phases;
    for (const auto& [phase, count] : kills_by_phase) phases += fmt::format(" {}={}", phase, count);
    std::cout << fmt::format("[crash] publishing {} files:{}", files_.size(), phases) << std::endl;
    ASSERT_TRUE(completed) << phases;
    expect_cache_exact(repo_id);
    const std::size_t requests_before = file_requests();

    // What a kill between two renames leaves, made by hand from the published
    // model (publishing moves the files in plan order): the first files in the
    // snapshot, the others still staged, a ref cut while it was written, no
    // verification marker. The next staging completes the publication.
    watcher.stop();
    watcher.look();
    EXPECT_EQ(watcher.violations(), std::vector<std::string>{});
    const std::size_t kept = std::uniform_int_distribution<std::size_t>(1, files_.size() - 1)(random);
    const fs::path staged = hub / ".staging-tmp" / name / std::string(kRoadRevision);
    fs::remove(repo / "refs" / "main");
    for (std::size_t i = kept; i < files_.size(); ++i) {
        fs::create_directories((staged / files_[i].rel_path).parent_path());
        fs::rename(snapshot / files_[i].rel_path, staged / files_[i].rel_path);
    }
    fs::remove(hub / (name + ".tmbr.manifest.ok"));
    host().write_file(repo_path(repo_id) + "/refs/.main.tmbr-publish", std::string(kRoadRevision).substr(0, 17));
    SnapshotWatcher rest_watcher(host(), repo_id, files_);
    auto running = start_registered_worker();
    ASSERT_TRUE(running.session);
    const auto response = running.session->command("cmd:stage_resources", stage_payload(repo_id, "op-publish-rest"),
                                                    kCrashStageWait);
    ASSERT_TRUE(response) << running.worker->err();
    ASSERT_TRUE((*response)["payload"].value("success", false)) << response->dump() << running.worker->err();
    running.worker->send_signal(SIGTERM);
    ASSERT_TRUE(running.worker->wait_exit());
    rest_watcher.stop();
    rest_watcher.look();
    EXPECT_EQ(rest_watcher.violations(), std::vector<std::string>{});
    expect_cache_exact(repo_id);
    EXPECT_EQ(file_requests(), requests_before) << "staged files were fetched again";
}

}  // namespace
}  // namespace tamber_worker::e2e
