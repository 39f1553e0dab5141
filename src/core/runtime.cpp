#include "core/runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include <malloc.h>
#include <sched.h>

namespace tamber_worker::core {

namespace {

// The allocator gives every thread that allocates a heap ("arena") of its own,
// up to eight per processor. A controller session is built and torn down by
// whichever of the runtime's seventy-odd threads run its tasks, so its freed
// memory ends up scattered over dozens of heaps, none of which can give it
// back: every reconnect left some behind. A few shared heaps keep the resident
// set flat; small allocations still come from per-thread caches.
//
// Blocks of a few MiB come and go at the rate of the network: the NFS
// client library allocates every READ reply afresh (1 MiB and more) and
// frees it once its data is copied out. Left to itself the allocator maps
// such blocks on their own, or, once it has raised its limits to their size,
// gives the top of a heap back as soon as twice that much lies free there:
// either way every reply faulted its pages in anew. Fixed limits keep those
// blocks in the heaps, and at most 4 MiB free on top of each.
constexpr int kMapThreshold = 2 * 1024 * 1024;
constexpr int kTrimThreshold = 4 * 1024 * 1024;

bool tune_allocator() {
    const bool arenas = ::mallopt(M_ARENA_MAX, Runtime::kAllocatorArenas) == 1;
    const bool mapped = ::mallopt(M_MMAP_THRESHOLD, kMapThreshold) == 1;
    const bool kept = ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold) == 1;
    return arenas && mapped && kept;
}

// The blocking pool's threads made with the runtime. A pool made with one
// thread is run as single-threaded: one that grows starts with two at least.
std::size_t blocking_threads_at_start(std::size_t threads) {
    return threads <= 1 ? threads : std::clamp(threads, std::size_t{2}, Runtime::kBlockingThreadsAtStart);
}

}  // namespace

std::size_t usable_processors() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        const int count = CPU_COUNT(&allowed);
        if (count > 0) return static_cast<std::size_t>(count);
    }
    const unsigned processors = std::thread::hardware_concurrency();
    return processors == 0 ? 1 : processors;
}

Runtime::Runtime(std::size_t io_threads, std::size_t blocking_threads)
    : arenas_limited_(tune_allocator()),
      io_(static_cast<int>(io_threads == 0 ? usable_processors() : io_threads)),
      blocking_(blocking_threads_at_start(blocking_threads)),
      io_thread_count_(io_threads == 0 ? usable_processors() : io_threads) {
    const std::size_t started = blocking_threads_at_start(blocking_threads);
    if (blocking_threads > started) {
        attached_.reserve(blocking_threads - started);
        starter_ = std::thread([this, more = blocking_threads - started] {
            for (std::size_t index = 0; index < more && !stopping_.load(); ++index) {
                try {
                    attached_.emplace_back([this] { blocking_.attach(); });
                } catch (const std::system_error&) {
                    // No more threads to be had: the pool serves with those it has.
                    break;
                }
            }
        });
    }
}

Runtime::~Runtime() {
    io_.stop();
    stopping_ = true;
    if (starter_.joinable()) starter_.join();
    blocking_.stop();
    blocking_.join();
    for (std::thread& thread : attached_) thread.join();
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
