// The model folder import, timed in process: the probe of a folder of many
// small files, and the copy and link import of a raw folder into a primary
// cache on the same file system (the copy hashing as it writes). Driven by
// bench/model-import, which makes the folder and times cp and sha256sum on it.
//
//   TMBR_BENCH_DIR     the work folder: "source" (the raw model), "many" (the
//                      small files), "primary" (the cache; emptied per run)
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "router/model_inventory.hpp"
#include "model_import/engine.hpp"
#include "model_import/probe.hpp"
#include "router/outbound_queue.hpp"

namespace {

using namespace tamber_worker;
namespace fs = std::filesystem;

fs::path work_dir() {
    const char* value = std::getenv("TMBR_BENCH_DIR");
    return value != nullptr && *value != '\0' ? fs::path(value) : fs::path("/var/tmp/tamber-import-bench");
}

// A runtime, a session context and a drained event queue for the engine.
struct Session {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    boost::asio::thread_pool blocking{4};
    std::vector<std::thread> threads;
    // Events go nowhere: a full queue drops them, as a session without a reader would.
    router::OutboundChannel channel = router::make_outbound_queue(io.get_executor());
    std::shared_ptr<const router::ModuleContext> context;

    Session() {
        context = std::make_shared<const router::ModuleContext>(router::ModuleContext{
            .node_id = "bench",
            .config = core::WorkerConfig{},
            .manifest_path = "/nonexistent/manifest.json",
            .runtime_dir = "/nonexistent/run",
            .gpu = nullptr,
            .outbound = channel.sender,
            .executor = io.get_executor(),
            .blocking = blocking,
            .inventory = router::process_model_inventory(),
        });
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    }
    ~Session() {
        work.reset();
        io.stop();
        for (auto& thread : threads) thread.join();
        blocking.join();
    }
};

void probe_many_files(benchmark::State& state) {
    const fs::path many = work_dir() / "many";
    ::setenv("TMBR_CACHE_HOST_PATH", (work_dir() / "primary").c_str(), 1);
    fs::create_directories(work_dir() / "primary");
    std::uint64_t files = 0;
    for (auto _ : state) {
        auto probe = model_import::probe_model_folder(std::nullopt, many.string(), model_import::never_cancelled());
        if (!probe) {
            state.SkipWithError(probe.error().display().c_str());
            return;
        }
        files = probe->response.total_bytes;
        benchmark::DoNotOptimize(files);
    }
    state.counters["files_per_second"] =
        benchmark::Counter(10000.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void import_raw_folder(benchmark::State& state, protocol::ImportMode mode) {
    const fs::path source = work_dir() / "source";
    const fs::path primary = work_dir() / "primary";
    ::setenv("TMBR_CACHE_HOST_PATH", primary.c_str(), 1);
    Session session;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(primary);
        fs::create_directories(primary);
        auto probe = model_import::probe_model_folder(std::nullopt, source.string(), model_import::never_cancelled());
        if (!probe) {
            state.SkipWithError(probe.error().display().c_str());
            return;
        }
        protocol::ImportModelFolderPayload request;
        request.operation_id = "bench";
        request.path = probe->response.canonical_path;
        request.mode = mode;
        request.slug = "bench-model";
        request.expected = probe->response;
        request.selected_unit_ids = {probe->response.units.at(0).id()};
        bytes = probe->response.total_bytes;
        auto operation = std::make_shared<model_import::ImportOperation>(request, session.context);
        auto registry = std::make_shared<model_import::ImportOperations>();
        state.ResumeTiming();
        boost::asio::co_spawn(session.io, model_import::run_import_operation(operation, registry),
                              boost::asio::use_future)
            .get();
        const auto outcome = operation->outcome();
        if (!outcome || !*outcome || (**outcome)["status"] != "completed") {
            state.SkipWithError("the import failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}

void copy_import(benchmark::State& state) { import_raw_folder(state, protocol::ImportMode::Copy); }
void link_import(benchmark::State& state) { import_raw_folder(state, protocol::ImportMode::Link); }

BENCHMARK(probe_many_files)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(copy_import)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(link_import)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
