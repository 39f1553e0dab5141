// The worker's answers about a repository as large as a walk admits, and one
// entry past it, from a mounted shared origin into a cache root: each step a
// stage and an inventory take, timed on its own (bench/large-tree.sh makes
// the trees, runs this pinned to two processors and checks each answer
// against the 60 s every tree is answered or refused within).
//
//   TMBR_BENCH_DIR   the work folder: origin/hub/<repository> (the sources,
//                    made by the script), primary/ (the cache root; emptied
//                    before every stage)
//   TMBR_BENCH_REPOS the repository folder names, separated by commas
//
// Steps, in the order a stage takes them: the origin's snapshot listing (does
// the origin hold the model?), the copy into the cache (its judgement, the
// writes, the publish), the models inventory of the cache and the origin
// after it, and the removal of the copy (a delete command).
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "cache/cache_copy.hpp"
#include "cache/hub_layout.hpp"
#include "cache/inventory.hpp"
#include "cache/origin_listing.hpp"
#include "cache/tree_removal.hpp"

namespace {

using namespace tamber_worker;
namespace fs = std::filesystem;

fs::path work_dir() {
    const char* value = std::getenv("TMBR_BENCH_DIR");
    return value != nullptr && *value != '\0' ? fs::path(value) : fs::path("/var/tmp/tamber-large-tree-bench");
}

std::vector<std::string> repositories() {
    const char* value = std::getenv("TMBR_BENCH_REPOS");
    std::vector<std::string> names;
    std::stringstream list(value != nullptr ? value : "models--bench--admitted,models--bench--over");
    for (std::string name; std::getline(list, name, ',');) {
        if (!name.empty()) names.push_back(name);
    }
    return names;
}

std::string repo_id_of(const std::string& name) { return cache::repo_id_from_dir_name(name).value_or(name); }

fs::path origin_root() { return work_dir() / "origin"; }
fs::path cache_root() { return work_dir() / "primary"; }

node::SharedOrigin mounted_origin() { return node::SharedOrigin{node::SharedOrigin::Path{origin_root().string()}}; }

long peak_rss_mib() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

// Runs one step once, timed; its answer ("answered ..." or the refusal's
// text) is the benchmark's label.
void timed_step(benchmark::State& state, const std::function<std::string()>& step) {
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const std::string answer = step();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        state.SetLabel(answer.substr(0, 300));
    }
    state.counters["peak_rss_mib"] = static_cast<double>(peak_rss_mib());
}

template <class Awaitable>
auto run_awaitable(Awaitable awaitable) {
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, std::move(awaitable), boost::asio::use_future);
    io.run();
    return future.get();
}

boost::asio::thread_pool& blocking_pool() {
    static boost::asio::thread_pool pool(2);
    return pool;
}

void snapshot_listing(benchmark::State& state, const std::string& name) {
    timed_step(state, [&name] {
        const auto listed =
            run_awaitable(cache::list_origin_snapshots(mounted_origin(), repo_id_of(name), blocking_pool()));
        if (!listed) return listed.error();
        if (!*listed) return std::string("absent from the origin");
        return fmt::format("answered: {} files, {} bytes", (*listed)->files.size(), (*listed)->total_bytes);
    });
}

void stage(benchmark::State& state, const std::string& name) {
    const fs::path source = origin_root() / "hub" / name;
    const fs::path destination = cache_root() / "hub" / name;
    fs::remove_all(cache_root());
    fs::create_directories(destination.parent_path());
    timed_step(state, [&] {
        const auto copied = cache::stage_from_shared_cache(source, destination, {});
        if (!copied) return copied.error().display();
        return std::string("answered: staged");
    });
}

void inventory(benchmark::State& state, const std::string&) {
    node::CacheRoots roots;
    roots.primary.host_path = cache_root().string();
    roots.primary.is_default_download = true;
    roots.roots.push_back(roots.primary);
    roots.shared_origin = mounted_origin();
    timed_step(state, [&roots] {
        const auto scanned = cache::build_model_inventory_blocking(roots);
        return fmt::format("answered: {} entries{}", scanned.entries.size(), scanned.truncated ? " (truncated)" : "");
    });
}

void removal(benchmark::State& state, const std::string& name) {
    timed_step(state, [&name] {
        const auto removed = cache::remove_entry(cache_root() / "hub" / name);
        if (!removed) return removed.error().display();
        return fmt::format("answered: {}", removed->existed ? "removed" : "nothing to remove");
    });
}

const bool registered = [] {
    using Step = void (*)(benchmark::State&, const std::string&);
    const std::pair<const char*, Step> steps[] = {
        {"snapshot_listing", snapshot_listing}, {"stage", stage}, {"inventory", inventory}, {"removal", removal}};
    for (const std::string& name : repositories()) {
        for (const auto& [step_name, step] : steps) {
            benchmark::RegisterBenchmark(fmt::format("{}/{}", step_name, name).c_str(),
                                         [step, name](benchmark::State& state) { step(state, name); })
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kSecond);
        }
    }
    return true;
}();

}  // namespace
