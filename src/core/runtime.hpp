// The process's asynchronous runtime: one multi-threaded io_context for
// sessions, handlers and tasks, and a pool for blocking jobs (file system,
// hashing, NVML, i2c). Created once in `main` and passed by reference.
#pragma once

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace tamber_worker::core {

class Runtime {
public:
    // `io_threads` 0: one per processor the process may run on.
    explicit Runtime(std::size_t io_threads = 0, std::size_t blocking_threads = kBlockingThreads);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& io() { return io_; }
    boost::asio::thread_pool& blocking() { return blocking_; }
    std::size_t io_thread_count() const { return io_thread_count_; }

    // Runs the io_context on `io_thread_count()` threads (the caller's included)
    // until it runs out of work or `stop` is called.
    void run();
    void stop();

    // Threads serving blocking jobs. A few start with the runtime; the rest
    // are started at once by a thread of their own, beside the start rather
    // than before its first line (making sixty-odd threads takes tens of
    // milliseconds, more on a busy machine).
    static constexpr std::size_t kBlockingThreads = 64;
    static constexpr std::size_t kBlockingThreadsAtStart = 4;
    // Heaps the allocator keeps for all threads together.
    static constexpr int kAllocatorArenas = 4;

private:
    // Set before any thread of the runtime starts.
    bool arenas_limited_;
    boost::asio::io_context io_;
    boost::asio::thread_pool blocking_;
    std::size_t io_thread_count_;
    // The blocking pool's other threads, attached to it by `starter_`.
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> attached_;
    std::thread starter_;
};

// The processors this process may run on (its CPU affinity: a service's
// setting, taskset), at least 1. A process confined to a few of the machine's
// processors gains nothing from more threads than that: they would only take
// turns on them.
std::size_t usable_processors();

// Hands the allocator's free pages back to the system. Blocking (it walks
// every heap under its lock): run it on the pool for blocking jobs, after a
// burst of work has released its memory, such as the end of a controller session.
void release_free_memory();

// Ends the process with `status` from any thread while the runtime's threads
// still run: standard output and error are flushed, but no exit handler runs
// and no static object is destroyed, since a task still running on another
// thread would write into it after it was freed. Whatever must outlive the
// process (records, the node lock's file) is written before this is called.
[[noreturn]] void end_process(int status);

}  // namespace tamber_worker::core
