#include "core/runtime.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <malloc.h>

namespace tamber_worker::core {

namespace {

// The allocator gives every thread that allocates a heap ("arena") of its own,
// up to eight per processor. A controller session is built and torn down by
// whichever of the runtime's seventy-odd threads run its tasks, so its freed
// memory ends up scattered over dozens of heaps, none of which can give it
// back: every reconnect left some behind. A few shared heaps keep the resident
// set flat; small allocations still come from per-thread caches.
bool limit_allocator_arenas() { return ::mallopt(M_ARENA_MAX, Runtime::kAllocatorArenas) == 1; }

std::size_t default_io_threads() {
    const unsigned processors = std::thread::hardware_concurrency();
    return processors == 0 ? 1 : processors;
}

}  // namespace

Runtime::Runtime(std::size_t io_threads, std::size_t blocking_threads)
    : arenas_limited_(limit_allocator_arenas()),
      io_(static_cast<int>(io_threads == 0 ? default_io_threads() : io_threads)),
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

void release_free_memory() { (void)::malloc_trim(0); }

void end_process(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace tamber_worker::core
