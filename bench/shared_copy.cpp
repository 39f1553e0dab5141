// The copy of a repository from a mounted shared origin (or a read-only cache
// disk), timed in process: a clean copy of a repository of large blobs, the
// same copy from a repository of 10,000 links, and the referenced-cache copy
// of the large one. Driven by bench/shared-copy, which makes the origin and
// times cp -a on the same trees.
//
//   TMBR_BENCH_DIR     the work folder: origin/hub/models--bench--big and
//                      models--bench--links (the sources), primary/ (the
//                      destination cache; emptied before every run)
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "cache/cache_copy.hpp"

namespace {

using namespace tamber_worker;
namespace fs = std::filesystem;

fs::path work_dir() {
    const char* value = std::getenv("TMBR_BENCH_DIR");
    return value != nullptr && *value != '\0' ? fs::path(value) : fs::path("/var/tmp/tamber-copy-bench");
}

void copy_repository(benchmark::State& state, const std::string& name, bool referenced) {
    const fs::path source = work_dir() / "origin" / "hub" / name;
    const fs::path destination = work_dir() / "primary" / "hub" / name;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(work_dir() / "primary");
        fs::create_directories(destination.parent_path());
        state.ResumeTiming();
        const auto copied = referenced
                                ? cache::link_from_referenced_cache_task({.source = source, .destination = destination})
                                : cache::stage_from_shared_cache(source, destination, {});
        if (!copied) {
            state.SkipWithError(copied.error().display().c_str());
            return;
        }
    }
}

void clean_copy_big(benchmark::State& state) { copy_repository(state, "models--bench--big", false); }
void clean_copy_links(benchmark::State& state) { copy_repository(state, "models--bench--links", false); }
void referenced_copy_big(benchmark::State& state) { copy_repository(state, "models--bench--big", true); }

}  // namespace

BENCHMARK(clean_copy_big)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(clean_copy_links)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(referenced_copy_big)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
