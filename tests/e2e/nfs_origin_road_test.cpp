// The real worker against an NFS shared origin served by nfs-ganesha inside
// the test's private host: the manifest names an origin of kind "nfs" on the
// private loopback, and the worker reaches it with its own NFS client.
//
// - A model that only the origin holds is staged into the primary cache with
//   every file's digest equal to the origin's, after the cache status, the
//   origin probe and the inventory have shown the origin readable.
// - The server stopped in the middle of that copy: the staging fails with the
//   copy's own error, leaving only prefixes of the origin's files; once the
//   server is back the next staging resumes without reading again the files
//   that were already whole.
// - The server stopped in the middle of a seed (cmd:seed_model_to_origin):
//   the next seed resumes, and the exported tree equals the local one.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/ranges.h>

#include "e2e/staging_road.hpp"
#include "support/hub_tree.hpp"

namespace tamber_worker::e2e::nfs_origin_road {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kOriginNfsPort = 38049;
constexpr std::uint16_t kOriginMountPort = 38050;
constexpr std::chrono::milliseconds kOriginWait = 120s;
constexpr std::string_view kOriginRepo = "org/shared";

fs::path ganesha_script() { return fs::path(TMBR_SOURCE_DIR) / "tests" / "support" / "run-nfs-ganesha"; }

bool nfs_server_required() {
    const char* value = std::getenv("TMBR_REQUIRE_NFS_SERVER");
    return value != nullptr && *value != '\0' && std::string(value) != "0";
}

// Identity of a file's content on disk: a file written again gets a new
// modification time (and, when replaced, a new inode).
struct FileStamp {
    ino_t inode = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stamp_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return FileStamp{info.st_ino, info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec};
}

std::string read_prefix(const fs::path& path, std::uint64_t size) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes(size, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

// The regular files below a folder (links not followed), by path relative to it.
std::map<std::string, fs::path> regular_files_below(const fs::path& root) {
    std::map<std::string, fs::path> files;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        if (it->is_regular_file(error) && !it->is_symlink(error)) files.emplace(below(it->path(), root), it->path());
    }
    return files;
}

class NfsOriginRoad : public StagingRoadTest {
protected:
    void SetUp() override {
        StagingRoadTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::string pattern = (fs::temp_directory_path() / "tamber-e2e-nfs-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        state_ = pattern;
        // The server looks its bind address up only for the address families
        // the host has a non-loopback address of; the private host has only
        // loopback, so its loopback gets a private IPv4 address as well.
        std::string why;
        if (!run_in_host({"ip", "addr", "add", "10.254.0.1/32", "dev", "lo"}, why) || !start_server(why)) {
            if (nfs_server_required()) FAIL() << why;
            GTEST_SKIP() << why;
        }
        fs::create_directories(export_dir() / "hub");
    }

    void TearDown() override {
        if (!state_.empty()) {
            stop_server();
            std::error_code ignored;
            fs::remove_all(state_, ignored);
        }
        StagingRoadTest::TearDown();
    }

    fs::path export_dir() const { return state_ / "export"; }
    fs::path origin_repo(std::string_view repo_id) const {
        return export_dir() / "hub" / repo_dir_name(repo_id);
    }

    // Runs the server script inside the private host, where the server gets
    // the private loopback and a portmapper of its own.
    bool run_in_host(const std::vector<std::string>& argv, std::string& why) {
        auto program = host().start(argv, {});
        const auto exit = program->wait_exit(60s);
        if (exit && exit->code == 0) return true;
        why = fmt::format("{} {}: {}{}", fmt::join(argv, " "), exit ? "failed" : "did not end", program->out(),
                          program->err());
        return false;
    }
    bool run_server_script(const std::vector<std::string>& arguments, std::string& why) {
        std::vector<std::string> argv{"bash", ganesha_script().string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return run_in_host(argv, why);
    }
    bool start_server(std::string& why) {
        return run_server_script({"start", state_.string(), std::to_string(kOriginNfsPort),
                                  std::to_string(kOriginMountPort)},
                                 why);
    }
    void stop_server() {
        std::string why;
        EXPECT_TRUE(run_server_script({"stop", state_.string()}, why)) << why;
    }

    // The node manifest naming the export as the shared origin; seeding is
    // paced at the peer-serving rate.
    void write_origin_manifest(std::uint32_t peer_mib_per_second = 0) {
        const Json manifest{
            {"image", ""},
            {"dataRoot", "/var/lib/tamber"},
            {"sharedOrigin",
             {{"kind", "nfs"},
              {"host", "127.0.0.1"},
              {"export", export_dir().string()},
              {"nfsPort", kOriginNfsPort},
              {"mountPort", kOriginMountPort}}},
            {"peerServe", {{"aggregateMiBps", peer_mib_per_second}}},
        };
        host().write_file("/etc/tamber/manifest.json", manifest.dump());
    }

    // A complete repository on the origin in the hub layout: blobs named by
    // their digest, snapshot links into ../../blobs, refs/main. Its files
    // become the test's expected files.
    void make_origin_model(const std::vector<std::pair<std::string, std::uint64_t>>& files) {
        test_support::HubRepo repo(export_dir() / "hub", repo_dir_name(kOriginRepo), std::string(kRoadRevision));
        std::uint64_t seed = 31;
        for (const auto& [rel_path, size] : files) {
            const fs::path written = repo.dir() / "blobs" / "incoming";
            fs::create_directories(written.parent_path());
            testing::write_test_content(written, size, ++seed);
            const std::string digest = testing::sha256_of_file(written);
            const fs::path blob = repo.dir() / "blobs" / digest;
            fs::rename(written, blob);
            const fs::path link = repo.snapshot() / rel_path;
            fs::create_directories(link.parent_path());
            fs::create_symlink(fs::relative(blob, link.parent_path()), link);
            files_.push_back(HubFile{.rel_path = rel_path, .size = size, .sha256 = digest, .content = blob});
        }
    }

    Json origin_stage_payload(const std::string& operation_id, std::optional<std::uint64_t> rate = std::nullopt) const {
        Json payload{{"model",
                      {{"hfRepo", kOriginRepo},
                       {"source", "huggingface"},
                       {"downloadable", true},
                       {"revision", kRoadRevision}}},
                     {"targetStorage", "primary"},
                     {"operationId", operation_id}};
        if (rate) payload["maxBytesPerSecond"] = *rate;
        return payload;
    }

    // The staging folder of the copy from the origin, as the test reaches it.
    fs::path local_staging() {
        return host().path(fmt::format("{}/hub/.staging-tmp/{}.repo", kRoadCache, repo_dir_name(std::string(kOriginRepo))));
    }

    static std::uint64_t bytes_below(const fs::path& root) {
        std::uint64_t total = 0;
        for (const auto& [relative, path] : regular_files_below(root)) {
            std::error_code error;
            total += fs::file_size(path, error);
        }
        return total;
    }

    // Waits until `bytes` of the transfer are on disk below `root`; false when
    // the command was answered first.
    bool wait_for_bytes(const fs::path& root, std::uint64_t bytes, const testing::WsSession& session,
                        const std::string& request_id) {
        const auto deadline = std::chrono::steady_clock::now() + kOriginWait;
        while (std::chrono::steady_clock::now() < deadline) {
            if (session.wait_for_response(request_id, 0ms)) return false;
            if (bytes_below(root) >= bytes) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    static std::string failure_text(const Json& response) {
        const auto& payload = response["payload"];
        return payload.contains("error") ? payload["error"].dump() : payload.dump();
    }

    fs::path state_;
};

TEST_F(NfsOriginRoad, ModelOnlyTheOriginHoldsIsStagedAfterStatusProbeAndInventoryShowTheOrigin) {
    make_origin_model({{"config.json", 2'345},
                       {"model.safetensors", (20u << 20) + 7},
                       {"tokenizer/tokenizer.json", 50'003}});
    write_origin_manifest();
    auto running = start_registered_worker();
    ASSERT_TRUE(running.session);
    auto& session = *running.session;

    const auto status = session.command("cmd:refresh_cache_status", Json::object(), kOriginWait);
    ASSERT_TRUE(status) << running.worker->err();
    ASSERT_TRUE(status->at("payload").value("success", false)) << status->dump();
    std::optional<Json> origin_row;
    for (const auto& row : status->at("payload")["data"]) {
        if (row.value("shared", false)) origin_row = row;
    }
    ASSERT_TRUE(origin_row) << status->dump();
    EXPECT_TRUE(origin_row->value("exists", false)) << origin_row->dump();
    EXPECT_TRUE(origin_row->value("readable", false)) << origin_row->dump();
    EXPECT_TRUE(origin_row->value("writable", false)) << origin_row->dump() << "\n" << running.worker->err();
    EXPECT_TRUE(origin_row->contains("total_gb")) << origin_row->dump();

    const Json probe_payload{{"measure", true}, {"hfRepo", kOriginRepo}, {"revision", kRoadRevision}};
    const auto probe = session.command("cmd:probe_origin", probe_payload, kOriginWait);
    ASSERT_TRUE(probe) << running.worker->err();
    ASSERT_TRUE(probe->at("payload").value("success", false)) << probe->dump();
    const Json& probed = probe->at("payload")["data"];
    EXPECT_EQ(probed.value("ok", false), true) << probe->dump();
    EXPECT_TRUE(probed["readMbps"].is_number()) << probe->dump();
    EXPECT_EQ(probed["repo"], (Json{{"present", true}, {"revision", kRoadRevision}})) << probe->dump();

    const auto inventory = session.command("cmd:pull_inventory", Json{{"kinds", {"models"}}}, kOriginWait);
    ASSERT_TRUE(inventory) << running.worker->err();
    EXPECT_NE(inventory->at("payload").dump().find(kOriginRepo), std::string::npos) << inventory->dump();

    const auto staged = session.command("cmd:stage_resources", origin_stage_payload("op-origin"), kOriginWait);
    ASSERT_TRUE(staged) << running.worker->err();
    ASSERT_TRUE(staged->at("payload").value("success", false)) << staged->dump() << "\n" << running.worker->err();
    for (const auto& file : files_) {
        const fs::path local = host().path(snapshot_path(std::string(kOriginRepo)) + "/" + file.rel_path);
        EXPECT_EQ(testing::sha256_of_file(local), file.sha256) << file.rel_path;
    }
    const auto lock = nlohmann::json::parse(
        host().read_file(repo_path(std::string(kOriginRepo)) + ".tmbr.lock").value_or("null"), nullptr, false);
    EXPECT_EQ(lock.value("source", ""), "copy") << lock.dump();
}

TEST_F(NfsOriginRoad, ServerStoppedMidCopyFailsCleanlyAndTheNextStagingResumes) {
    make_origin_model({{"config.json", 2'345},
                       {"model-00001-of-00002.safetensors", (24u << 20) + 3},
                       {"model-00002-of-00002.safetensors", (40u << 20) + 11},
                       {"tokenizer.json", 50'003}});
    write_origin_manifest();
    auto running = start_registered_worker();
    ASSERT_TRUE(running.session);
    auto& session = *running.session;

    // Paced at 8 MiB/s, the copy takes about eight seconds.
    const std::string request = session.send_command("cmd:stage_resources", origin_stage_payload("op-cut", 8u << 20));
    ASSERT_TRUE(wait_for_bytes(local_staging(), 16u << 20, session, request)) << running.worker->err();

    // The whole files of the copy as it stood, by blob name.
    std::map<std::string, FileStamp> whole;
    for (const auto& [relative, path] : regular_files_below(local_staging())) {
        for (const auto& file : files_) {
            std::error_code error;
            if (relative == "blobs/" + file.sha256 && fs::file_size(path, error) == file.size) {
                whole.emplace(file.sha256, *stamp_of(path));
            }
        }
    }
    stop_server();
    const auto stopped = std::chrono::steady_clock::now();

    // Once the server is gone every call fails at once (the connection drops,
    // new ones are refused): the staging fails within the retry pauses, never
    // at a stall limit or a call limit.
    const auto failed = session.wait_for_response(request, kOriginWait);
    ASSERT_TRUE(failed) << running.worker->err();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 15s) << running.worker->err();
    ASSERT_FALSE(failed->at("payload").value("success", true)) << failed->dump();
    EXPECT_NE(failure_text(*failed).find("nfs origin"), std::string::npos) << failed->dump();
    EXPECT_FALSE(host().read_file(repo_path(std::string(kOriginRepo)) + "/refs/main"));
    // Whatever the copy left is a prefix of the origin's file.
    for (const auto& [relative, path] : regular_files_below(local_staging())) {
        for (const auto& file : files_) {
            if (relative != "blobs/" + file.sha256) continue;
            std::error_code error;
            const std::uint64_t size = fs::file_size(path, error);
            EXPECT_LE(size, file.size) << relative;
            EXPECT_TRUE(read_prefix(path, size) == read_prefix(file.content, size)) << relative << " is not a prefix";
        }
    }

    std::string why;
    ASSERT_TRUE(start_server(why)) << why;
    const auto staged = session.command("cmd:stage_resources", origin_stage_payload("op-resume"), kOriginWait);
    ASSERT_TRUE(staged) << running.worker->err();
    ASSERT_TRUE(staged->at("payload").value("success", false)) << staged->dump() << "\n" << running.worker->err();
    const std::string repo = repo_path(std::string(kOriginRepo));
    for (const auto& file : files_) {
        EXPECT_EQ(testing::sha256_of_file(host().path(snapshot_path(std::string(kOriginRepo)) + "/" + file.rel_path)),
                  file.sha256)
            << file.rel_path;
    }
    // The files that were whole were not read again.
    EXPECT_FALSE(whole.empty());
    for (const auto& [digest, stamp] : whole) {
        EXPECT_EQ(stamp_of(host().path(repo + "/blobs/" + digest)), stamp) << digest << " was written again";
    }
    EXPECT_FALSE(fs::exists(local_staging()));
}

TEST_F(NfsOriginRoad, ServerStoppedMidSeedTheNextSeedResumesAndTheTreeIsWhole) {
    make_model({{"config.json", 2'345},
                {"model-00001-of-00002.safetensors", (24u << 20) + 3},
                {"model-00002-of-00002.safetensors", (24u << 20) + 11},
                {"tokenizer/tokenizer.json", 50'003}});
    // Seeding is paced at 8 MiB/s: about six seconds for the model.
    write_origin_manifest(8);
    auto running = start_registered_worker();
    ASSERT_TRUE(running.session);
    auto& session = *running.session;
    const std::string repo_id = "org/seeded";
    const auto staged = session.command("cmd:stage_resources", stage_payload(repo_id, "op-local"), kOriginWait);
    ASSERT_TRUE(staged && staged->at("payload").value("success", false))
        << (staged ? staged->dump() : std::string("no answer")) << "\n" << running.worker->err();

    const Json seed{{"hfRepo", repo_id}};
    const std::string request = session.send_command("cmd:seed_model_to_origin", seed);
    ASSERT_TRUE(wait_for_bytes(export_dir() / "hub", 12u << 20, session, request)) << running.worker->err();
    // The whole files on the origin as the seed stood, by snapshot path.
    const std::string snapshot_part = fmt::format("/snapshots/{}/", kRoadRevision);
    auto snapshot_relative = [&snapshot_part](const std::string& relative) -> std::optional<std::string> {
        const auto at = relative.find(snapshot_part);
        if (at == std::string::npos) return std::nullopt;
        return relative.substr(at + snapshot_part.size());
    };
    std::map<std::string, FileStamp> whole;
    for (const auto& [relative, path] : regular_files_below(export_dir() / "hub")) {
        const auto rel_path = snapshot_relative(relative);
        for (const auto& file : files_) {
            std::error_code error;
            if (rel_path == file.rel_path && fs::file_size(path, error) == file.size) {
                whole.emplace(file.rel_path, *stamp_of(path));
            }
        }
    }
    stop_server();

    const auto failed = session.wait_for_response(request, kOriginWait);
    ASSERT_TRUE(failed) << running.worker->err();
    ASSERT_FALSE(failed->at("payload").value("success", true)) << failed->dump();
    EXPECT_NE(failure_text(*failed).find("nfs origin"), std::string::npos) << failed->dump();
    // What the seed left on the origin is a prefix of each local file.
    for (const auto& [relative, path] : regular_files_below(export_dir() / "hub")) {
        const auto rel_path = snapshot_relative(relative);
        for (const auto& file : files_) {
            if (rel_path != file.rel_path) continue;
            std::error_code error;
            const std::uint64_t size = fs::file_size(path, error);
            EXPECT_LE(size, file.size) << relative;
            EXPECT_TRUE(read_prefix(path, size) == read_prefix(file.content, size)) << relative << " is not a prefix";
        }
    }

    std::string why;
    ASSERT_TRUE(start_server(why)) << why;
    const auto seeded = session.command("cmd:seed_model_to_origin", seed, kOriginWait);
    ASSERT_TRUE(seeded) << running.worker->err();
    ASSERT_TRUE(seeded->at("payload").value("success", false)) << seeded->dump() << "\n" << running.worker->err();

    // The exported tree is the local one, links compared as links.
    const fs::path local = host().path(repo_path(repo_id));
    const fs::path remote = origin_repo(repo_id);
    const std::string diff = fmt::format("diff -r --no-dereference '{}' '{}' 2>&1", local.string(), remote.string());
    EXPECT_EQ(std::system(diff.c_str()), 0) << diff;
    for (const auto& file : files_) {
        EXPECT_EQ(testing::sha256_of_file(remote / "snapshots" / std::string(kRoadRevision) / file.rel_path), file.sha256)
            << file.rel_path;
    }
    EXPECT_TRUE(fs::exists(remote.string() + ".tmbr.lock")) << "no ownership marker on the origin";
    EXPECT_FALSE(whole.empty());
    for (const auto& [rel_path, stamp] : whole) {
        EXPECT_EQ(stamp_of(remote / "snapshots" / std::string(kRoadRevision) / rel_path), stamp)
            << rel_path << " was written again";
    }
}

}  // namespace
}  // namespace tamber_worker::e2e::nfs_origin_road
