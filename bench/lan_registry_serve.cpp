// Runs the data gateway of this build with the LAN registry switched on until
// a stop file appears, for bench/lan-registry, which sets up its identity,
// containerd and the image, and pulls it with skopeo next to nginx and ctr.
// Not a timing of its own: the one benchmark serves and reports nothing.
//
//   TMBR_IDENTITY_DIR, TMBR_MANIFEST_PATH, TMBR_DATA_PORT, TMBR_CONTAINERD_SOCKET
//   TMBR_BENCH_STOP_FILE   serving ends once this file exists
//   TMBR_BENCH_THREADS     I/O threads (4)
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/process_state.hpp"
#include "core/task.hpp"
#include "gateway/data_gateway.hpp"
#include "gateway/registry_route.hpp"
#include "gateway/registry_v2.hpp"

namespace {

using namespace tamber_worker;

std::string registry_env_or(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

void serve_lan_registry(benchmark::State& state) {
    const std::filesystem::path stop_file = registry_env_or("TMBR_BENCH_STOP_FILE", "");
    if (stop_file.empty()) {
        state.SkipWithError("TMBR_BENCH_STOP_FILE is not set (run bench/lan-registry)");
        return;
    }
    // As a controller that reported no inference, and switched the registry on.
    core::inference_pressure_state().set.store(true);
    gateway::set_lan_registry_enabled(true);
    for (auto _ : state) {
        boost::asio::io_context io;
        boost::asio::thread_pool blocking(4);
        auto work = boost::asio::make_work_guard(io);
        gateway::DataGatewayOptions options;
        options.blocking = &blocking;
        options.registry = gateway::make_lan_registry_route();
        auto gateway = core::spawn_task(io.get_executor(), "data gateway", gateway::run_data_gateway(std::move(options)));
        std::vector<std::thread> threads;
        for (int i = 0; i < std::stoi(registry_env_or("TMBR_BENCH_THREADS", "4")); ++i) {
            threads.emplace_back([&io] { io.run(); });
        }
        while (!std::filesystem::exists(stop_file)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        gateway.abort();
        work.reset();
        io.stop();
        for (auto& thread : threads) thread.join();
    }
}

BENCHMARK(serve_lan_registry)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
