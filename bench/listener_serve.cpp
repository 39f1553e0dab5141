// Runs the model transfer listener and the data gateway of this build until a
// stop file appears, for bench/listeners.sh, which sets up their identity
// directory, manifest and cache and drives them with curl and wrk next to
// nginx. Not a timing of its own: the one benchmark serves and reports nothing.
//
//   TMBR_IDENTITY_DIR, TMBR_MANIFEST_PATH, TMBR_MODEL_TRANSFER_PORT, TMBR_DATA_PORT
//   TMBR_BENCH_STOP_FILE   serving ends once this file exists
//   TMBR_BENCH_THREADS     I/O threads, and the gateway's connection threads (4)
//   TMBR_BENCH_ENGINE_PORTS upstreams registered as engine routes (on 127.0.0.1), comma-separated
#include <algorithm>
#include <chrono>
#include <csignal>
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
#include "engine/routes.hpp"
#include "gateway/data_gateway.hpp"
#include "gateway/model_transfer_listener.hpp"

namespace {

using namespace tamber_worker;

std::string env_or(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

void serve_listeners(benchmark::State& state) {
    const std::filesystem::path stop_file = env_or("TMBR_BENCH_STOP_FILE", "");
    if (stop_file.empty()) {
        state.SkipWithError("TMBR_BENCH_STOP_FILE is not set (run bench/listeners.sh)");
        return;
    }
    std::string ports = env_or("TMBR_BENCH_ENGINE_PORTS", "");
    for (std::size_t start = 0; start < ports.size();) {
        const std::size_t comma = std::min(ports.find(',', start), ports.size());
        const auto port = static_cast<std::uint16_t>(std::stoi(ports.substr(start, comma - start)));
        engine::lock_engine_routes().insert(port, {"bench", "127.0.0.1"});
        start = comma + 1;
    }
    // As a controller that reported no inference: transfers run uncapped.
    core::inference_pressure_state().set.store(true);
    // As the worker's main does.
    std::signal(SIGPIPE, SIG_IGN);
    for (auto _ : state) {
        boost::asio::io_context io;
        boost::asio::thread_pool blocking(4);
        auto work = boost::asio::make_work_guard(io);
        gateway::ModelTransferListenerOptions transfer;
        transfer.blocking = &blocking;
        gateway::DataGatewayOptions gateway_options;
        gateway_options.blocking = &blocking;
        gateway_options.connection_threads = static_cast<std::size_t>(std::stoi(env_or("TMBR_BENCH_THREADS", "4")));
        auto listener = core::spawn_task(io.get_executor(), "model transfer listener",
                                         gateway::run_model_transfer_listener(std::move(transfer)));
        auto gateway = core::spawn_task(io.get_executor(), "data gateway",
                                        gateway::run_data_gateway(std::move(gateway_options)));
        std::vector<std::thread> threads;
        for (int i = 0; i < std::stoi(env_or("TMBR_BENCH_THREADS", "4")); ++i) threads.emplace_back([&io] { io.run(); });
        while (!std::filesystem::exists(stop_file)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        listener.abort();
        gateway.abort();
        work.reset();
        io.stop();
        for (auto& thread : threads) thread.join();
    }
}

BENCHMARK(serve_listeners)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
