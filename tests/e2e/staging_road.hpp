// What the staging end-to-end tests share: a generated model served by a
// loopback hub on the private host (one range server per file and source),
// the enrolled real worker with its primary cache on the private host, the
// payloads of cmd:stage_resources and cmd:launch_recipe for that model, and
// the checks of the cache it leaves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e/worker_fixture.hpp"
#include "protocol/weights_manifest.hpp"
#include "support/range_server.hpp"
#include "support/test_controller.hpp"

namespace tamber_worker::e2e {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

inline constexpr std::string_view kRoadTokenFile = "/etc/tamber/enroll-token";
inline constexpr std::string_view kRoadCache = "/var/lib/tamber/models";
inline constexpr std::string_view kRoadHubFiles = "/var/lib/tamber/hub-files";
inline constexpr std::string_view kRoadRevision = "5d0c1c0ffee5d0c1c0ffee5d0c1c0ffee5d0c1c0";
inline constexpr std::string_view kRoadHubToken = "hf_e2e_token";
inline constexpr std::string_view kRoadEngineImage = "tamber/test-engine:1";

// One file of the generated model and the servers that offer it, in the
// order the plan lists them.
struct HubFile {
    std::string rel_path;
    std::uint64_t size = 0;
    std::string sha256;
    fs::path content;  // as the test reaches it
    std::vector<std::shared_ptr<testing::RangeServer>> servers;
};

// The repository directory name of a hub repository id ("org/name").
inline std::string repo_dir_name(std::string_view repo_id) {
    std::string name = "models--";
    for (const char c : repo_id) name += c == '/' ? std::string("--") : std::string(1, c);
    return name;
}

// The path below a folder it was listed in (without resolving anything: the
// entry may be gone by now).
inline std::string below(const fs::path& path, const fs::path& folder) {
    return path.generic_string().substr(folder.generic_string().size() + 1);
}

// Bytes a file holds on disk (its allocated blocks): a download that writes
// parts into a file made at its full size grows these, not the length.
inline std::uint64_t allocated_bytes(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return static_cast<std::uint64_t>(info.st_blocks) * 512;
}

class StagingRoadTest : public PrivateHostTest {
protected:
    void SetUp() override {
        PrivateHostTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        controller_ = host().in_network([] { return std::make_unique<testing::TestController>(); });
        fs::create_directories(host().path(kRoadCache));
        fs::create_directories(host().path(kRoadHubFiles));
        host().write_file(kRoadTokenFile, controller_->enrollment_token() + "\n", fs::perms(0600));
    }

    void TearDown() override {
        stop_engines();
        PrivateHostTest::TearDown();
    }

    // Generates the model's files and serves each from `sources` servers.
    void make_model(const std::vector<std::pair<std::string, std::uint64_t>>& files, std::size_t sources = 1) {
        std::uint64_t seed = 7;
        for (const auto& [rel_path, size] : files) {
            HubFile file{.rel_path = rel_path, .size = size};
            file.content = host().path(fmt::format("{}/{}", kRoadHubFiles, rel_path));
            fs::create_directories(file.content.parent_path());
            testing::write_test_content(file.content, size, ++seed);
            file.sha256 = testing::sha256_of_file(file.content);
            for (std::size_t i = 0; i < sources; ++i) {
                file.servers.push_back(host().in_network(
                    [&file] { return std::make_unique<testing::RangeServer>(file.content); }));
            }
            files_.push_back(std::move(file));
        }
    }

    // A model of many small files with one content (one digest), all served
    // by one server: publishing it takes long enough to be caught midway.
    void make_model_of_copies(std::size_t count, std::uint64_t size) {
        const fs::path content = host().path(fmt::format("{}/shard.bin", kRoadHubFiles));
        testing::write_test_content(content, size, 99);
        const std::string digest = testing::sha256_of_file(content);
        std::shared_ptr<testing::RangeServer> server =
            host().in_network([&content] { return std::make_shared<testing::RangeServer>(content); });
        for (std::size_t i = 0; i < count; ++i) {
            files_.push_back(HubFile{.rel_path = fmt::format("shards/shard-{:04}.bin", i),
                                     .size = size,
                                     .sha256 = digest,
                                     .content = content,
                                     .servers = {server}});
        }
    }

    void set_faults(const testing::RangeServerFaults& faults, std::size_t source = 0) {
        for (auto& file : files_) file.servers.at(source)->set_faults(faults);
    }

    std::uint64_t model_bytes() const {
        std::uint64_t total = 0;
        for (const auto& file : files_) total += file.size;
        return total;
    }

    Json manifest() const {
        std::vector<protocol::ManifestFile> listed;
        Json files = Json::array();
        for (const auto& file : files_) {
            listed.push_back({file.rel_path, file.sha256, file.size});
            files.push_back({{"path", file.rel_path}, {"sha256", file.sha256}, {"size", file.size}});
        }
        return Json{{"version", 1},
                    {"files", files},
                    {"total_size", model_bytes()},
                    {"root_sha256", protocol::manifest_root_sha256(listed)}};
    }

    Json model_ref(const std::string& repo_id) const {
        return Json{{"hfRepo", repo_id},
                    {"source", "huggingface"},
                    {"manifest", manifest()},
                    {"downloadable", true},
                    {"revision", kRoadRevision}};
    }

    Json source_plan(const std::string& repo_id) const {
        Json files = Json::array();
        for (const auto& file : files_) {
            Json sources = Json::array();
            for (const auto& server : file.servers) {
                sources.push_back({{"kind", "upstream"},
                                   {"url", server->url(fmt::format("/{}/resolve/{}/{}", repo_id, kRoadRevision,
                                                                   file.rel_path))}});
            }
            files.push_back({{"relPath", file.rel_path},
                             {"sizeBytes", file.size},
                             {"integrity", {{"algorithm", "sha256"}, {"digest", file.sha256}}},
                             {"sources", sources}});
        }
        return Json{{"files", files}};
    }

    Json stage_payload(const std::string& repo_id, const std::string& operation_id) const {
        return Json{{"model", model_ref(repo_id)},
                    {"hfToken", kRoadHubToken},
                    {"sourcePlan", source_plan(repo_id)},
                    {"targetStorage", "primary"},
                    {"operationId", operation_id}};
    }

    // A recipe for the process runtime's stand-in engine: its port, its health
    // path and the served model name come from the recipe.
    Json launch_payload(const std::string& repo_id, const std::string& name = "e2e-engine") const {
        const Json args_map{{"port", {{"flag", "--port"}, {"source", "runtime.port"}}},
                            {"served", {{"flag", "--served-model"}, {"source", "model.hfRepo"}}}};
        return Json{{"name", name},
                    {"gpuIds", Json::array()},
                    {"engine",
                     {{"name", "test-engine"},
                      {"dockerImage", kRoadEngineImage},
                      {"argsMap", args_map.dump()},
                      {"healthCheck", R"({"path": "/health", "port_source": "runtime.port"})"},
                      {"failurePatterns", Json::array()}}},
                    {"model", model_ref(repo_id)},
                    {"hfToken", kRoadHubToken},
                    {"sourcePlan", source_plan(repo_id)}};
    }

    std::map<std::string, std::string> road_env(std::map<std::string, std::string> extra = {}) const {
        std::map<std::string, std::string> env{
            {"TMBR_CONTROLLER_URLS", "wss://" + controller_->authority()},
            {"TMBR_SELF_ENROLL_FILE", std::string(kRoadTokenFile)},
            {"DISCOVERY_ENABLED", "false"},
            {"TMBR_CACHE_HOST_PATH", std::string(kRoadCache)},
            {"TMBR_ENGINE_RUNTIME", "process"},
            {"TMBR_PROCESS_ENGINE_COMMAND", TMBR_TEST_ENGINE_BINARY},
            {"TMBR_ENGINE_IMAGE_DIGEST", std::string(kRoadEngineImage)},
        };
        for (auto& [key, value] : extra) env[key] = std::move(value);
        return env;
    }

    struct Running {
        std::unique_ptr<Process> worker;
        std::shared_ptr<testing::WsSession> session;
    };

    // Starts the worker (it enrolls on its first start) and waits for its
    // registration on a new session.
    Running start_registered_worker(const std::map<std::string, std::string>& extra = {}) {
        Running running;
        running.worker = start_worker(road_env(extra));
        running.session = controller_->wait_for_session(sessions_, kWait);
        if (!running.session) {
            ADD_FAILURE() << "no session; the worker's log:\n" << running.worker->err();
            return running;
        }
        ++sessions_;
        if (!running.session->wait_for_type("worker:register", kWait)) {
            ADD_FAILURE() << "no registration; the worker's log:\n" << running.worker->err();
            return running;
        }
        running.session->send_register_ack();
        return running;
    }

    // The repository directory and its revision's snapshot, inside the host.
    static std::string repo_path(const std::string& repo_id) {
        return fmt::format("{}/hub/{}", kRoadCache, repo_dir_name(repo_id));
    }
    static std::string snapshot_path(const std::string& repo_id) {
        return fmt::format("{}/snapshots/{}", repo_path(repo_id), kRoadRevision);
    }

    // The model is in the cache exactly: the ref, every file whole with its
    // digest and nothing else in the snapshot, both markers, and nothing of
    // the transfer left (no partial file, no resume sidecar, no temporary ref
    // or marker), in the whole cache folder.
    void expect_cache_exact(const std::string& repo_id, const std::string& marker_source = "upstream") {
        const std::string repo = repo_path(repo_id);
        EXPECT_EQ(host().read_file(repo + "/refs/main"), std::string(kRoadRevision));
        std::set<std::string> expected;
        for (const auto& file : files_) {
            const fs::path staged = host().path(snapshot_path(repo_id) + "/" + file.rel_path);
            std::error_code error;
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(staged, error))) << staged;
            EXPECT_EQ(testing::sha256_of_file(staged), file.sha256) << file.rel_path;
            expected.insert(fmt::format("hub/{}/snapshots/{}/{}", repo_dir_name(repo_id), kRoadRevision, file.rel_path));
        }
        const auto lock = nlohmann::json::parse(host().read_file(repo + ".tmbr.lock").value_or("null"), nullptr, false);
        EXPECT_EQ(lock.value("repo", ""), repo_id) << lock.dump();
        EXPECT_EQ(lock.value("source", ""), marker_source) << lock.dump();
        EXPECT_EQ(lock.value("by", ""), "tamber-worker") << lock.dump();
        EXPECT_TRUE(host().read_file(repo + ".tmbr.manifest.ok")) << "no verification marker";
        expected.insert(fmt::format("hub/{}/refs/main", repo_dir_name(repo_id)));
        expected.insert(fmt::format("hub/{}.tmbr.lock", repo_dir_name(repo_id)));
        expected.insert(fmt::format("hub/{}.tmbr.manifest.ok", repo_dir_name(repo_id)));

        // Every file of the repository and beside it is one of these; the
        // staging area holds no file at all.
        const fs::path cache = host().path(kRoadCache);
        const std::string name = repo_dir_name(repo_id);
        std::error_code error;
        for (fs::recursive_directory_iterator it(cache, error), end; !error && it != end; it.increment(error)) {
            if (it->is_directory(error)) continue;
            const std::string relative = below(it->path(), cache);
            const bool this_repo = relative.starts_with("hub/" + name + "/") || relative.starts_with("hub/" + name + ".");
            const bool staging = relative.find(".staging-tmp") != std::string::npos;
            if (staging || relative.find(".tmbr-") != std::string::npos || relative.ends_with(".tmp")) {
                ADD_FAILURE() << "left over in the cache: " << relative;
            } else if (this_repo && !expected.contains(relative)) {
                ADD_FAILURE() << "unexpected file in the repository: " << relative;
            }
        }
    }

    // The payloads of the worker:activity frames of a session for one operation.
    static std::vector<nlohmann::json> activities(const testing::WsSession& session, const std::string& operation_id) {
        std::vector<nlohmann::json> records;
        for (const auto& text : session.texts()) {
            if (text.find(operation_id) == std::string::npos) continue;  // spares parsing the rest
            const auto message = nlohmann::json::parse(text, nullptr, false);
            if (message.is_object() && message.value("type", "") == "worker:activity" &&
                message["payload"].value("operationId", "") == operation_id) {
                records.push_back(message["payload"]);
            }
        }
        return records;
    }

    // Stops an engine the worker started (its process group, after checking
    // the process is the stand-in engine), now or at the end of the test.
    void stop_engine(const std::string& workload_id) {
        if (!workload_id.starts_with("process-")) return;
        const pid_t pid = static_cast<pid_t>(std::stol(workload_id.substr(8)));
        std::string command_line;
        if (auto text = read_text(fmt::format("/proc/{}/cmdline", pid))) command_line = *text;
        if (command_line.find("tamber-test-engine") == std::string::npos) return;
        const pid_t group = ::getpgid(pid);
        if (group == pid) {
            ::kill(-group, SIGKILL);
        } else {
            ::kill(pid, SIGKILL);
        }
    }
    void stop_engines() {
        for (const auto& workload : engines_) stop_engine(workload);
        engines_.clear();
    }

    static std::optional<std::string> read_text(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::unique_ptr<testing::TestController> controller_;
    std::vector<HubFile> files_;
    std::vector<std::string> engines_;
    std::size_t sessions_ = 0;
};

// Watches a repository's snapshot from outside while a staging runs: every
// file that becomes visible there must be a whole planned file with its
// digest, and the ref must name the revision only once every file is there.
class SnapshotWatcher {
public:
    SnapshotWatcher(const PrivateHost& host, const std::string& repo_id, const std::vector<HubFile>& files)
        : repo_(host.path(fmt::format("{}/hub/{}", kRoadCache, repo_dir_name(repo_id)))),
          snapshot_(repo_ / "snapshots" / std::string(kRoadRevision)) {
        for (const auto& file : files) planned_.emplace(file.rel_path, Planned{file.size, file.sha256});
        thread_ = std::thread([this] { watch(); });
    }
    ~SnapshotWatcher() { stop(); }

    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }

    // One look now, from the calling thread (after a kill, for example).
    void look() { check_once(); }

    std::vector<std::string> violations() const {
        const std::lock_guard lock(mutex_);
        return violations_;
    }
    std::size_t looks() const { return looks_.load(); }

private:
    struct Planned {
        std::uint64_t size;
        std::string sha256;
    };

    void watch() {
        while (!stopping_) {
            check_once();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    void fail(std::string text) {
        const std::lock_guard lock(mutex_);
        if (violations_.size() < 20) violations_.push_back(std::move(text));
    }

    void check_once() {
        const std::lock_guard once(check_mutex_);
        ++looks_;
        std::error_code error;
        std::size_t whole = 0;
        // The ref is read first: when it names the revision, every file must
        // already be in place.
        const auto ref = read_ref();
        for (fs::recursive_directory_iterator it(snapshot_, error), end; !error && it != end; it.increment(error)) {
            if (it->is_directory(error)) continue;
            const std::string relative = below(it->path(), snapshot_);
            const auto planned = planned_.find(relative);
            if (planned == planned_.end()) {
                fail("not a planned file, visible in the snapshot: " + relative);
                continue;
            }
            struct stat info {};
            if (::lstat(it->path().c_str(), &info) != 0) continue;  // moved on meanwhile
            if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != planned->second.size) {
                fail(fmt::format("{} visible in the snapshot with {} of {} bytes", relative, info.st_size,
                                 planned->second.size));
                continue;
            }
            const auto key = std::make_pair(info.st_ino, info.st_mtim.tv_nsec + info.st_mtim.tv_sec * 1'000'000'000LL);
            if (!hashed_.contains(key)) {
                if (testing::sha256_of_file(it->path()) != planned->second.sha256) {
                    fail(relative + " visible in the snapshot with the wrong content");
                }
                hashed_.insert(key);
            }
            ++whole;
        }
        if (ref && *ref == kRoadRevision && whole < planned_.size()) {
            // Files seen before the ref was read may still be counted: look
            // again before calling it a fault.
            std::size_t present = 0;
            for (const auto& [path, planned] : planned_) {
                std::error_code missing;
                if (fs::file_size(snapshot_ / path, missing) == planned.size && !missing) ++present;
            }
            if (present < planned_.size()) {
                fail(fmt::format("refs/main names the revision with {} of {} files in the snapshot", present,
                                 planned_.size()));
            }
        }
    }

    std::optional<std::string> read_ref() const {
        std::ifstream in(repo_ / "refs" / "main", std::ios::binary);
        if (!in) return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path repo_;
    fs::path snapshot_;
    std::map<std::string, Planned> planned_;
    std::set<std::pair<ino_t, long long>> hashed_;
    std::mutex check_mutex_;
    mutable std::mutex mutex_;
    std::vector<std::string> violations_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> looks_{0};
    std::thread thread_;
};

}  // namespace tamber_worker::e2e
