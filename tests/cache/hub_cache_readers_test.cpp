// The cache the worker lays out must read the same in the model hub's own
// tools: its JavaScript library lists the repositories, revisions, files and
// sizes that the worker itself reports.
#include <cstdio>
#include <filesystem>
#include <string>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "cache/hub_layout.hpp"
#include "cache/ownership_marker.hpp"
#include "cache/private_metadata.hpp"
#include "support/config_fixtures.hpp"
#include "support/exchanged_folders.hpp"
#include "support/hub_tree.hpp"
#include "transfer/weights_verification.hpp"
#include "util/json.hpp"

namespace tamber_worker {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using test_support::write_text_file;

// The exit code starts at -1, a value no normal exit can give, so a reader that could not be
// started or was ended by a signal is told apart from one that exited with a status.
struct ReaderRun {
    int exit_code = -1;
    std::string output;
};

// Runs the reader through the shell and collects its standard output to the end; its standard
// error is not captured. The single quotes keep each path one argument even when it holds spaces.
ReaderRun run_hub_reader(const fs::path& hub) {
    const fs::path install = fs::path(TMBR_SOURCE_DIR) / "build" / "npm-hub-cache-reader";
    const std::string command = std::string(TMBR_SOURCE_DIR) + "/tests/support/hub-cache-reader '" + install.string() +
                                "' '" + hub.string() + "'";
    ReaderRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) run.output.append(buffer, got);
    // pclose waits for the child and returns a wait status, not an exit code, so the status has to
    // be unpacked. It comes after the loop has read to the end of the output: closing earlier
    // could cut off a child that is still writing.
    const int status = ::pclose(pipe);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Builds one downloaded and one imported repository with the worker's own files around them, has
// the library report on the hub, then walks the worker's listing and looks up each of its
// repositories in that report.
TEST(HubCacheReaders, TheHubLibraryListsWhatTheWorkerReports) {
    TempDir root;
    const fs::path hub = cache::hub_dir(root.path());

    // A downloaded public model: blobs, snapshot links, one blob behind two
    // paths. (The library lists only the top level of a snapshot, so the
    // files stay there.)
    test_support::HubRepo public_repo(hub, cache::repo_dir_name("org/name"));
    public_repo.add_linked_file("config.json", R"({"model_type":"llama"})");
    public_repo.add_linked_file("model-00001-of-00002.safetensors", std::string(70000, 'a'));
    public_repo.add_linked_file("model-00002-of-00002.safetensors", std::string(30000, 'b'));
    public_repo.add_linked_file("tokenizer.json", std::string(5000, 't'));
    // Same content as tokenizer.json, so both links lead to one blob: the blobs hold 22 + 70000 +
    // 30000 + 5000 = 105022 bytes, while the manifest's five files add up to 110022.
    public_repo.add_linked_file("tokenizer_copy.json", std::string(5000, 't'));
    const auto public_manifest = test_support::manifest_of(public_repo.files());

    // An imported private model: plain files in the snapshot named by the root digest.
    const auto private_files = std::vector<std::pair<std::string, std::string>>{
        {"weights.safetensors", std::string(12345, 'w')}, {"config.json", "{}"}};
    // The manifest has to exist before the repository does, because its root digest becomes the
    // revision that names the snapshot.
    const auto private_manifest = test_support::manifest_of(private_files);
    test_support::HubRepo private_repo(hub, cache::repo_dir_name("tmbr/my-model"), private_manifest.root_sha256);
    for (const auto& [path, content] : private_files) private_repo.add_plain_file(path, content);
    // The sidecar lies in the repository folder itself, outside snapshots and blobs, so it must
    // not show up in the size compared below.
    write_text_file(private_repo.dir() / cache::kPrivateSidecarName,
                    json::dump_pretty(json::write(cache::PrivateModelMetadata{1, "tmbr/my-model", private_manifest, {}})));

    // The worker's own files beside and inside the repositories.
    for (const auto* repo : {&public_repo, &private_repo}) {
        const std::string id = *cache::repo_id_from_dir_name(repo->dir().filename().string());
        ASSERT_TRUE(cache::write_ownership_marker(repo->dir(), cache::lock_record_json(id, repo->revision(), "n", "upstream")));
        transfer::WeightsVerificationJob job;
        job.marker_dir = repo->dir();
        // Files are looked up below the snapshot, but the marker belongs to the repository folder,
        // which is why the job takes two directories.
        job.files_dir = repo->snapshot();
        job.manifest = repo == &public_repo ? public_manifest : private_manifest;
        job.node_id = "n";
        ASSERT_TRUE(transfer::run_weights_verification(job));
        ASSERT_TRUE(fs::exists(cache::verification_marker_path(repo->dir())));
    }
    // What an interrupted staging leaves.
    write_text_file(hub / ".staging-tmp" / "models--org--other" / "part", "p");
    // This name starts like a repository's, so the worker's listing can return it too; the loop
    // below passes it over because of the dot.
    write_text_file(hub / "models--org--other.staging-tmp" / "x", "x");

    const ReaderRun run = run_hub_reader(hub);
    // Status 77 is the customary code for a skipped test. It has to be looked at before the check
    // for 0, or a machine without the tools would fail instead of skipping.
    if (run.exit_code == 77) {
        GTEST_SKIP() << "node or the hub library (scripts/install-hub-reader) is not installed: the check is skipped";
    }
    ASSERT_EQ(run.exit_code, 0) << run.output;
    const auto report = json::parse(run.output);
    ASSERT_TRUE(report) << run.output;

    // Staging directories are only warned about; the repositories all read.
    for (const auto& warning : (*report)["warnings"]) {
        const std::string text = warning.get<std::string>();
        EXPECT_TRUE(text.find("staging-tmp") != std::string::npos) << text;
    }
    const auto& repos = (*report)["repos"];
    ASSERT_EQ(repos.size(), 2u) << run.output;

    std::uint64_t total = 0;
    const util::UniqueFd held = test_support::hold_folder(hub);
    for (const cache::HubModelEntry& entry : cache::list_held_hub_models(held.get(), hub)) {
        const auto id = cache::repo_id_from_dir_name(entry.name);
        // Neither repository made here has a dot in its name, so a dot is enough to recognise
        // names such as models--org--name.tmbr.lock.
        if (!id || entry.name.find('.') != std::string::npos) continue;  // markers and staging siblings
        const auto found = std::ranges::find_if(repos, [&](const json::Value& repo) { return repo["id"] == *id; });
        ASSERT_NE(found, repos.end()) << *id;
        const json::Value& repo = *found;
        EXPECT_EQ(repo["type"], "model");
        EXPECT_EQ(fs::path(repo["path"].get<std::string>()), entry.path);

        // Blob bytes, each file once: the snapshot's own files and the blobs its links lead to.
        const std::uint64_t blob_bytes =
            cache::tree_size_bytes(entry.path / "snapshots") + cache::tree_size_bytes(entry.path / "blobs");
        // Links add nothing to the walks: the public repository counts 0 under snapshots and
        // 105022 under blobs, the private one 12345 + 2 = 12347 under snapshots. The bytes of
        // refs/main are left out, so entry.size_bytes would not do here.
        EXPECT_EQ(repo["size"].get<std::uint64_t>(), blob_bytes) << *id;
        total += blob_bytes;

        const auto revision = cache::resolve_ref_revision(entry.path);
        ASSERT_TRUE(revision);
        // Fatal on purpose, since the next line takes element 0.
        ASSERT_EQ(repo["revisions"].size(), 1u);
        const json::Value& listed = repo["revisions"][0];
        EXPECT_EQ(listed["commitOid"], *revision);
        EXPECT_EQ(listed["refs"], json::Value::array({"main"}));

        const auto& manifest = *id == "org/name" ? public_manifest : private_manifest;
        std::vector<std::pair<std::string, std::uint64_t>> expected_files;
        // Files are compared by path and content size, so the two tokenizer paths both appear with
        // 5000 bytes although they share a blob.
        for (const auto& file : manifest.files) expected_files.emplace_back(file.path, file.size);
        std::vector<std::pair<std::string, std::uint64_t>> listed_files;
        for (const auto& file : listed["files"]) {
            listed_files.emplace_back(file["path"].get<std::string>(), file["size"].get<std::uint64_t>());
        }
        // The order of the library's list is not part of the check, so both lists are sorted by
        // path, then size.
        std::ranges::sort(expected_files);
        std::ranges::sort(listed_files);
        EXPECT_EQ(listed_files, expected_files) << *id;
    }
    // The sum also catches a repository that the worker's listing left out: the loop would never
    // look at it, but the total would fall short of the library's.
    EXPECT_EQ((*report)["size"].get<std::uint64_t>(), total);
}

}  // namespace
}  // namespace tamber_worker
