// What a hostile repository can make the worker spend judging and staging
// it, timed in process on trees made once in the work folder:
//
// - heavy links: 3,000 links that each lead through a chain of 38 links, every
//   target text 4,000 bytes of "d/../" steps, to one small file. Every link
//   is resolved once per tree: a link met again inside another one's target
//   takes what was found of it, so the cost grows with the tree's size, not
//   with links times chain length. Judged alone (read the tree through
//   descriptors, judge every link) and staged whole (the mounted-origin copy
//   into an empty cache).
// - plain links: a million links (to one file, in folders of 1,000) staged
//   by the same copy; one more entry than the walk's limit is refused by name.
//
// The targets: heavy links judged in under 2 s; a million plain links staged
// or refused within the command time-out (60 s).
//
//   TMBR_BENCH_DIR   the work folder (default /var/tmp/tamber-judgement-bench);
//                    the trees are made there when absent, the destination
//                    cache emptied before every run.
//
// Figures (release build, 8-core machine shared with other builds at a load
// average of 22, one run each; the trees on ext4):
//   BM_JudgeHeavyLinks     225 ms  (was ~48 ms a link before links were
//                                   remembered: 3,000 links ~ 145 s)
//   BM_StageHeavyLinks     701 ms
//   BM_RefusePlainLinks    32.4 s wall, 23.7 s CPU (refused at the limit)
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "cache/cache_copy.hpp"
#include "cache/source_tree.hpp"
#include "cache/staging_tree.hpp"

namespace {

using namespace tamber_worker;
namespace fs = std::filesystem;

constexpr int kChainLinks = 38;
constexpr int kHeavyLinks = 3000;
constexpr std::size_t kTargetBytes = 4000;
constexpr int kPlainFolders = 1001;
constexpr int kPlainPerFolder = 1000;
const std::string kRevision(40, 'a');

fs::path work_dir() {
    const char* value = std::getenv("TMBR_BENCH_DIR");
    return value != nullptr && *value != '\0' ? fs::path(value) : fs::path("/var/tmp/tamber-judgement-bench");
}

fs::path origin_repo(const std::string& name) { return work_dir() / "origin" / "hub" / name; }
fs::path destination(const std::string& name) { return work_dir() / "primary" / "hub" / name; }

void write_file(const fs::path& path, const std::string& content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) std::abort();
    ::close(fd);
}

// refs/main, an empty blobs folder and the snapshot folder, which is returned.
fs::path make_repository(const fs::path& repo) {
    fs::create_directories(repo / "refs");
    fs::create_directories(repo / "blobs");
    fs::create_directories(repo / "snapshots" / kRevision);
    write_file(repo / "refs" / "main", kRevision);
    return repo / "snapshots" / kRevision;
}

// `last` behind "d/../" steps up to the target length.
std::string padded(const std::string& last) {
    std::string target;
    while (target.size() + 5 + last.size() <= kTargetBytes) target += "d/../";
    return target + last;
}

void ensure_heavy_tree() {
    const fs::path repo = origin_repo("models--bench--heavy");
    if (fs::exists(repo / "refs" / "main")) return;
    fs::remove_all(repo);
    const fs::path snapshot = make_repository(repo);
    fs::create_directories(snapshot / "d");
    write_file(snapshot / "weights.bin", std::string(4000, 'w'));
    for (int index = 1; index <= kChainLinks; ++index) {
        const std::string next = index == kChainLinks ? "weights.bin" : fmt::format("c{:02}", index + 1);
        fs::create_symlink(padded(next), snapshot / fmt::format("c{:02}", index));
    }
    for (int index = 0; index < kHeavyLinks; ++index) {
        fs::create_symlink(padded("c01"), snapshot / fmt::format("l{:04}", index));
    }
}

// A tree of `links` links to one file, 1,000 to a folder.
void ensure_plain_tree(const std::string& name, int links) {
    const fs::path repo = origin_repo(name);
    if (fs::exists(repo / "refs" / "main")) return;
    fs::remove_all(repo);
    const fs::path snapshot = make_repository(repo);
    write_file(snapshot / "weights.bin", "w");
    for (int folder = 0; folder < kPlainFolders; ++folder) {
        const fs::path dir = snapshot / fmt::format("f{:04}", folder);
        fs::create_directories(dir);
        for (int index = 0; index < kPlainPerFolder && folder * kPlainPerFolder + index < links; ++index) {
            fs::create_symlink("../weights.bin", dir / fmt::format("{}", index));
        }
    }
}

// The entries a walk lists besides the links: refs, blobs, snapshots, main,
// the revision, the file and the folders.
constexpr int kOtherEntries = 6 + kPlainFolders;

void empty_destination(const std::string& name) {
    (void)cache::remove_tree(work_dir() / "primary");
    fs::create_directories(destination(name).parent_path());
}

void BM_JudgeHeavyLinks(benchmark::State& state) {
    ensure_heavy_tree();
    for (auto _ : state) {
        auto repo = cache::SourceFolder::open_repository(origin_repo("models--bench--heavy"));
        if (!repo) std::abort();
        auto shape = cache::read_tree_shape(*repo);
        if (!shape) std::abort();
        shape->above = cache::published_names(destination("models--bench--heavy"));
        if (cache::first_refused_link(*shape)) std::abort();
    }
}

// One copy of a tree into an empty cache; `staged`: whether it must be published.
void stage(benchmark::State& state, const std::string& name, bool staged) {
    for (auto _ : state) {
        state.PauseTiming();
        empty_destination(name);
        state.ResumeTiming();
        const auto copied = cache::stage_from_shared_cache(origin_repo(name), destination(name), {});
        if (static_cast<bool>(copied) != staged) {
            state.SkipWithError(copied ? "staged, but should have been refused" : copied.error().display().c_str());
            break;
        }
    }
}

void BM_StageHeavyLinks(benchmark::State& state) {
    ensure_heavy_tree();
    stage(state, "models--bench--heavy", true);
}

// Just within the limit (the staging folder's own two marks included, which
// the published tree is judged with).
void BM_StagePlainLinks(benchmark::State& state) {
    ensure_plain_tree("models--bench--plain", static_cast<int>(cache::kSourceEntryLimit) - kOtherEntries - 2);
    stage(state, "models--bench--plain", true);
}

// One entry past the limit: refused by name.
void BM_RefusePlainLinks(benchmark::State& state) {
    ensure_plain_tree("models--bench--past", static_cast<int>(cache::kSourceEntryLimit) - kOtherEntries + 1);
    stage(state, "models--bench--past", false);
}

BENCHMARK(BM_JudgeHeavyLinks)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StageHeavyLinks)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StagePlainLinks)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RefusePlainLinks)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
