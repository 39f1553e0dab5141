#include "core/runtime.hpp"

#include <cstdlib>
#include <string>

namespace tamber_worker::core {

namespace {

std::size_t default_io_threads() {
    const unsigned processors = std::thread::hardware_concurrency();
    return processors == 0 ? 1 : processors;
}

}  // namespace

Runtime::Runtime(std::size_t io_threads, std::size_t blocking_threads)
    : io_(static_cast<int>(io_threads == 0 ? default_io_threads() : io_threads)),
      blocking_(blocking_threads),
      io_thread_count_(io_threads == 0 ? default_io_threads() : io_threads) {}

Runtime::~Runtime() {
    io_.stop();
    blocking_.stop();
    blocking_.join();
}

void Runtime::run() {
    std::vector<std::thread> threads;
    threads.reserve(io_thread_count_ - 1);
    for (std::size_t i = 1; i < io_thread_count_; ++i) {
        threads.emplace_back([this] { io_.run(); });
    }
    io_.run();
    for (auto& thread : threads) {
        thread.join();
    }
}

void Runtime::stop() { io_.stop(); }

}  // namespace tamber_worker::core
