// Whole-model weights verification over page-cached files, and hashing of one
// file, for comparison with `openssl dgst -sha256` and `sha256sum` over the
// same files (bench/weights-verification runs all of them and prints ratios).
//
// TMBR_BENCH_MODEL_DIR names a folder of model files (every regular file in
// it is part of the model); without it a 1 GiB model is made in a temporary
// folder. TMBR_BENCH_MANIFEST may name a file of "<sha256> <name>" lines (as
// `sha256sum` writes them) so that the files need not be hashed once more
// before the measurements.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/thread_pool.hpp>

#include "transfer/weights_verification.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tamber_worker;

struct BenchModel {
    fs::path dir;
    protocol::WeightsManifest manifest;
    bool owned = false;

    ~BenchModel() {
        if (owned) {
            std::error_code ignored;
            fs::remove_all(dir, ignored);
        }
    }
};

void make_small_model(const fs::path& dir) {
    fs::create_directories(dir);
    std::mt19937_64 random(42);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    for (int file = 0; file < 4; ++file) {
        std::ofstream out(dir / ("model-0000" + std::to_string(file + 1) + "-of-00004.safetensors"), std::ios::binary);
        for (int mib = 0; mib < 256; ++mib) {
            for (auto& word : block) word = random();
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
    }
}

BenchModel& model() {
    static BenchModel bench_model = [] {
        BenchModel made;
        if (const char* dir = std::getenv("TMBR_BENCH_MODEL_DIR"); dir != nullptr && *dir != '\0') {
            made.dir = dir;
        } else {
            made.dir = fs::temp_directory_path() / ("tamber-bench-model-" + std::to_string(::getpid()));
            make_small_model(made.dir);
            made.owned = true;
        }
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(made.dir)) {
            if (entry.is_regular_file()) files.push_back(entry.path());
        }
        std::ranges::sort(files);
        made.manifest.version = 1;
        std::map<std::string, std::string> known;
        if (const char* list = std::getenv("TMBR_BENCH_MANIFEST"); list != nullptr && *list != '\0') {
            std::ifstream in(list);
            std::string digest;
            std::string name;
            while (in >> digest >> name) known[fs::path(name).filename().string()] = digest;
        }
        const transfer::HashBlockCallback none = [](std::uint64_t) -> std::expected<void, cache::WeightsError> {
            return {};
        };
        for (const fs::path& file : files) {
            const auto listed = known.find(file.filename().string());
            const std::string digest =
                listed != known.end() ? listed->second : transfer::sha256_file(file, none).value();
            made.manifest.files.push_back({file.filename().string(), digest, fs::file_size(file)});
            made.manifest.total_size += fs::file_size(file);
        }
        made.manifest.root_sha256 = protocol::manifest_root_sha256(made.manifest.files);
        return made;
    }();
    return bench_model;
}

void BM_Sha256OneFile(benchmark::State& state) {
    const BenchModel& bench_model = model();
    const fs::path file = bench_model.dir / bench_model.manifest.files.front().path;
    const transfer::HashBlockCallback none = [](std::uint64_t) -> std::expected<void, cache::WeightsError> {
        return {};
    };
    for (auto _ : state) benchmark::DoNotOptimize(transfer::sha256_file(file, none));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bench_model.manifest.files.front().size));
}

void verify_whole_model(benchmark::State& state, std::size_t parallel_files) {
    const BenchModel& bench_model = model();
    boost::asio::thread_pool helpers(parallel_files);
    transfer::WeightsVerificationJob job;
    // The marker goes beside the model folder.
    job.marker_dir = bench_model.dir;
    job.files_dir = bench_model.dir;
    job.manifest = bench_model.manifest;
    job.node_id = "bench";
    job.force = true;
    job.helpers = &helpers;
    job.parallel_files = parallel_files;
    for (auto _ : state) {
        if (!transfer::run_weights_verification(job)) state.SkipWithError("verification failed");
    }
    cache::remove_verification_marker(bench_model.dir);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bench_model.manifest.total_size));
    state.counters["files"] = static_cast<double>(bench_model.manifest.files.size());
}

void BM_VerifyModelOneFileAtATime(benchmark::State& state) { verify_whole_model(state, 1); }
void BM_VerifyModelParallel(benchmark::State& state) {
    verify_whole_model(state, transfer::default_parallel_files());
}

// One pass per repetition; the script takes the best, as it does for the tools.
BENCHMARK(BM_Sha256OneFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_VerifyModelOneFileAtATime)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(2);
BENCHMARK(BM_VerifyModelParallel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

}  // namespace
