// A repository of many small files staged whole from the shared origin: over
// the worker's own NFS client from a real NFSv3 server, and from the same
// folder read as a mounted origin. bench/nfs-small-files.sh starts the
// server, makes the repository in its export and prints both with their ratio.
//
// TMBR_BENCH_NFS_HOST, TMBR_BENCH_NFS_EXPORT, TMBR_BENCH_NFS_PORT and
// TMBR_BENCH_NFS_MOUNT_PORT name the export (whose folder is also the mounted
// origin); TMBR_BENCH_LOCAL_DIR is where the cache roots of the copies go
// (emptied before each); TMBR_BENCH_REPO the repository folder's name.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bench_settings.hpp"
#include "cache/cache_copy.hpp"
#include "cache/hub_layout.hpp"
#include "cache/origin_copy.hpp"
#include "core/runtime.hpp"
#include "nfs/libnfs_client.hpp"
#include "nfs/origin.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace tamber_worker;

std::string setting(const char* name) { return bench::required_setting(name, "bench/nfs-small-files.sh"); }

std::string repo_name() { return setting("TMBR_BENCH_REPO"); }

fs::path destination(const char* root) {
    return fs::path(setting("TMBR_BENCH_LOCAL_DIR")) / root / "hub" / repo_name();
}

void fresh_root(const fs::path& repo) {
    fs::remove_all(repo.parent_path().parent_path());
    fs::create_directories(repo.parent_path());
}

double peak_rss_mib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void NfsWholeRepository(benchmark::State& state) {
    log::init_logging();
    nfs::install_origin_client(nfs::make_libnfs_client());
    node::SharedOrigin::Nfs settings{.host = setting("TMBR_BENCH_NFS_HOST"),
                                     .export_path = setting("TMBR_BENCH_NFS_EXPORT"),
                                     .nfs_port = static_cast<std::uint16_t>(std::stoi(setting("TMBR_BENCH_NFS_PORT"))),
                                     .mount_port =
                                         static_cast<std::uint16_t>(std::stoi(setting("TMBR_BENCH_NFS_MOUNT_PORT")))};
    core::Runtime runtime;
    const fs::path repo = destination("nfs");
    for (auto _ : state) {
        state.PauseTiming();
        fresh_root(repo);
        state.ResumeTiming();
        cache::OriginCopyRequest request{.repo_id = cache::repo_id_from_dir_name(repo_name()).value_or(repo_name()),
                                         .repo_dir = repo,
                                         .origin = node::SharedOrigin{settings},
                                         .blocking = &runtime.blocking()};
        runtime.io().restart();
        auto future = asio::co_spawn(runtime.io(), cache::fetch_whole_repo_nfs(request), asio::use_future);
        runtime.run();
        if (auto fetched = future.get(); !fetched) {
            state.SkipWithError(fetched.error().c_str());
            return;
        }
    }
    state.counters["peak_rss_mib"] = peak_rss_mib();
}

void MountedWholeRepository(benchmark::State& state) {
    const fs::path source = fs::path(setting("TMBR_BENCH_NFS_EXPORT")) / "hub" / repo_name();
    const fs::path repo = destination("mounted");
    for (auto _ : state) {
        state.PauseTiming();
        fresh_root(repo);
        state.ResumeTiming();
        if (auto copied = cache::stage_from_shared_cache(source, repo, {}); !copied) {
            state.SkipWithError(copied.error().display().c_str());
            return;
        }
    }
    state.counters["peak_rss_mib"] = peak_rss_mib();
}

BENCHMARK(MountedWholeRepository)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(NfsWholeRepository)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
