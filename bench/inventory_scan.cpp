// The models inventory scan of a large, warm hub cache: 512 repositories of
// 200 entries each (100 blobs, 100 snapshot links into them, as the hub lays a
// download out), for comparison with `du -s --apparent-size` and `find -L`
// over the same tree (bench/inventory-scan runs all three and prints ratios).
//
// TMBR_BENCH_CACHE_DIR names the cache root (made there when it holds no hub
// yet); without it the tree is made in a temporary folder and removed after.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "cache/inventory.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tamber_worker;

constexpr int kRepositories = 512;
constexpr int kBlobsPerRepository = 100;

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// One repository: refs/main, blobs/<digest> (sparse, 1 MiB apparent size),
// snapshots/<revision>/<name> linking to them.
void make_repository(const fs::path& hub, int index) {
    const fs::path repo = hub / fmt::format("models--bench--model-{:04}", index);
    const std::string revision = fmt::format("{:040x}", index + 1);
    fs::create_directories(repo / "refs");
    fs::create_directories(repo / "blobs");
    fs::create_directories(repo / "snapshots" / revision);
    write_file(repo / "refs" / "main", revision);
    for (int blob = 0; blob < kBlobsPerRepository; ++blob) {
        const std::string digest = fmt::format("{:064x}", index * kBlobsPerRepository + blob + 1);
        const fs::path blob_path = repo / "blobs" / digest;
        const int fd = ::open(blob_path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd < 0 || ::ftruncate(fd, 1 << 20) != 0) std::abort();
        ::close(fd);
        const std::string name = blob % 10 == 0 ? fmt::format("model-{:05}-of-00010.gguf", blob / 10 + 1)
                                                : fmt::format("shard-{:03}.safetensors", blob);
        fs::create_symlink(fs::path("../../blobs") / digest, repo / "snapshots" / revision / name);
    }
}

fs::path cache_root() {
    const char* given = std::getenv("TMBR_BENCH_CACHE_DIR");
    return given ? fs::path(given) : fs::temp_directory_path() / fmt::format("tamber-inventory-bench-{}", ::getpid());
}

void ensure_tree() {
    const fs::path hub = cache_root() / "hub";
    if (fs::exists(hub / fmt::format("models--bench--model-{:04}", kRepositories - 1))) return;
    fs::create_directories(hub);
    for (int index = 0; index < kRepositories; ++index) make_repository(hub, index);
}

node::CacheRoots bench_roots() {
    node::CacheRoots roots;
    roots.primary.host_path = cache_root().string();
    roots.primary.is_default_download = true;
    roots.roots.push_back(roots.primary);
    return roots;
}

void BM_InventoryScanWarm(benchmark::State& state) {
    ensure_tree();
    const node::CacheRoots roots = bench_roots();
    // Warm the dentry and inode caches once, as du and find are measured warm.
    (void)cache::build_model_inventory_blocking(roots);
    std::size_t entries = 0;
    for (auto _ : state) {
        const cache::ModelInventoryState inventory = cache::build_model_inventory_blocking(roots);
        entries = inventory.entries.size();
        benchmark::DoNotOptimize(inventory.digest);
    }
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["files"] = static_cast<double>(kRepositories) * 2 * kBlobsPerRepository;
}
BENCHMARK(BM_InventoryScanWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

// A tree made in a temporary folder goes when the program ends.
struct TemporaryTree {
    ~TemporaryTree() {
        if (std::getenv("TMBR_BENCH_CACHE_DIR") != nullptr) return;
        std::error_code ignored;
        fs::remove_all(cache_root(), ignored);
    }
} temporary_tree;

}  // namespace
