// Throughput of the worker's ranged downloader against a file served on
// loopback, with the SHA-256 computed as the parts land. Driven by
// bench/download.sh, which starts the server and compares with aria2c and curl.
//
//   TMBR_BENCH_URL          the file's URL
//   TMBR_BENCH_SIZE         its size in bytes
//   TMBR_BENCH_DEST         where to write it (removed before every run)
//   TMBR_BENCH_SHA256       the expected digest (optional)
//   TMBR_BENCH_CONNECTIONS  connection slots of the operation (8)
//   TMBR_BENCH_RUNS         downloads to time (3)
#include <fcntl.h>

#include <memory>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "util/file_at.hpp"
#include "transfer/chunked_download.hpp"

namespace {
// The file at `path`, named in its folder held open.
tamber_worker::util::FileAt bench_file_at(const std::filesystem::path& path) {
    auto held = std::make_shared<const tamber_worker::util::UniqueFd>(
        ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return tamber_worker::util::FileAt{std::move(held), path.filename().string(), path.string()};
}
}  // namespace

namespace {

using namespace tamber_worker;

std::string env_or(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

void download_ranged_file(benchmark::State& state) {
    const std::string url = env_or("TMBR_BENCH_URL", "");
    if (url.empty()) {
        state.SkipWithError("TMBR_BENCH_URL is not set (run bench/download.sh)");
        return;
    }
    const std::uint64_t size = std::stoull(env_or("TMBR_BENCH_SIZE", "0"));
    const std::filesystem::path destination = env_or("TMBR_BENCH_DEST", "/tmp/tmbr-bench-download.bin");
    const std::string expected = env_or("TMBR_BENCH_SHA256", "");
    const std::uint64_t connections = std::stoull(env_or("TMBR_BENCH_CONNECTIONS", "8"));

    boost::asio::io_context io;
    boost::asio::thread_pool pool(4);
    transfer::FetchContext context;
    context.http_client = std::make_shared<transfer::HttpClient>();
    context.blocking = &pool;
    context.connection_budget = std::make_shared<transfer::ConnectionBudget>(connections);

    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(destination);
        transfer::remove_sidecar_files(bench_file_at(destination));
        state.ResumeTiming();

        std::optional<transfer::DownloadResult> result;
        boost::asio::co_spawn(io,
                              transfer::download_ranged(transfer::DownloadSource{std::nullopt, url}, context,
                                                        bench_file_at(destination), size,
                                                        transfer::DownloadProgress(nullptr, "bench", "upstream")),
                              [&](std::exception_ptr error, transfer::DownloadResult value) {
                                  if (!error) result = std::move(value);
                              });
        io.restart();
        io.run();
        if (!result || !result->has_value()) {
            state.SkipWithError(result ? result->error().display().c_str() : "download failed");
            return;
        }
        if (!expected.empty() && result->value().value_or("") != expected) {
            state.SkipWithError("digest differs from the expected one");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

BENCHMARK(download_ranged_file)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(
    std::stoll(env_or("TMBR_BENCH_RUNS", "3")));

}  // namespace
