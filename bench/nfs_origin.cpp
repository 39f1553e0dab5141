// The NFS origin client against a real NFSv3 server: the striped reader
// copying one large origin file into a local file, and the upload of a local
// tree (FILE_SYNC writes). bench/nfs-origin starts the server, makes the
// files and compares both with nfs-cp over the same export.
//
// TMBR_BENCH_NFS_HOST, TMBR_BENCH_NFS_EXPORT, TMBR_BENCH_NFS_PORT and
// TMBR_BENCH_NFS_MOUNT_PORT name the export; TMBR_BENCH_NFS_FILE the file
// below it to read; TMBR_BENCH_LOCAL_DIR where the copy goes and where the
// tree to upload lies ("upload/"); the upload goes to "seeded/" on the
// export. Counters: bytes per second, and the peak RSS of the process.
#include <fcntl.h>

#include <memory>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bench_settings.hpp"
#include "util/file_at.hpp"
#include "core/runtime.hpp"
#include "util/log.hpp"
#include "nfs/libnfs_client.hpp"

namespace {
// The file at `path`, named in its folder held open.
tamber_worker::util::FileAt bench_file_at(const std::filesystem::path& path) {
    auto held = std::make_shared<const tamber_worker::util::UniqueFd>(
        ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return tamber_worker::util::FileAt{std::move(held), path.filename().string(), path.string()};
}
}  // namespace

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace tamber_worker;

std::string setting(const char* name) { return bench::required_setting(name, "bench/nfs-origin"); }

nfs::NfsOrigin bench_origin() {
    nfs::NfsOrigin origin;
    origin.host = setting("TMBR_BENCH_NFS_HOST");
    origin.export_path = setting("TMBR_BENCH_NFS_EXPORT");
    origin.nfs_port = static_cast<std::uint16_t>(std::stoi(setting("TMBR_BENCH_NFS_PORT")));
    origin.mount_port = static_cast<std::uint16_t>(std::stoi(setting("TMBR_BENCH_NFS_MOUNT_PORT")));
    return origin;
}

// Runs the work as the worker runs its tasks: on the process's runtime, one
// io_context served by one thread per processor. The runtime is made before
// the timed part, as the worker makes it once when it starts.
template <class T>
T run(core::Runtime& runtime, asio::awaitable<T> work) {
    runtime.io().restart();
    auto future = asio::co_spawn(runtime.io(), std::move(work), asio::use_future);
    runtime.run();
    return future.get();
}

double peak_rss_mib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void StripedRead(benchmark::State& state) {
    log::init_logging();
    const auto client = nfs::make_libnfs_client();
    const nfs::NfsOrigin origin = bench_origin();
    const std::string name = setting("TMBR_BENCH_NFS_FILE");
    const fs::path partial = fs::path(setting("TMBR_BENCH_LOCAL_DIR")) / "striped.partial";
    std::uint64_t size = 0;
    core::Runtime runtime;
    for (auto _ : state) {
        auto outcome = run(runtime, [&]() -> asio::awaitable<nfs::NfsResult<void>> {
            auto opened = co_await client->open(origin);
            if (!opened) co_return std::unexpected(opened.error());
            auto found = co_await (*opened)->lookup((*opened)->root(), name);
            co_await (*opened)->close();
            if (!found || !*found || !(*found)->attributes) co_return std::unexpected("no file " + name);
            size = (*found)->attributes->size;
            co_return co_await client->read_striped(origin, (*found)->handle, bench_file_at(partial), 0, size, nullptr, nullptr);
        }());
        if (!outcome) {
            state.SkipWithError(outcome.error().c_str());
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["peak_rss_mib"] = peak_rss_mib();
    fs::remove(partial);
}

void SeedTree(benchmark::State& state) {
    const auto client = nfs::make_libnfs_client();
    const nfs::NfsOrigin origin = bench_origin();
    const fs::path local = fs::path(setting("TMBR_BENCH_LOCAL_DIR")) / "upload";
    std::uint64_t size = 0;
    for (const auto& entry : fs::recursive_directory_iterator(local)) {
        if (entry.is_regular_file()) size += entry.file_size();
    }
    core::Runtime runtime;
    for (auto _ : state) {
        auto outcome = run(runtime, [&]() -> asio::awaitable<nfs::NfsResult<void>> {
            auto opened = co_await client->open(origin);
            if (!opened) co_return std::unexpected(opened.error());
            nfs::NfsSession& session = **opened;
            // A fresh target each round, so every byte is sent.
            auto cleared = co_await session.remove_tree(session.root(), "seeded");
            if (!cleared) co_return cleared;
            auto target = co_await session.mkdir(session.root(), "seeded");
            if (!target) co_return std::unexpected(target.error());
            auto seeded = co_await client->seed_tree(session, local, *target, nullptr);
            co_await session.close();
            co_return seeded;
        }());
        if (!outcome) {
            state.SkipWithError(outcome.error().c_str());
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["peak_rss_mib"] = peak_rss_mib();
}

BENCHMARK(StripedRead)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(SeedTree)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
