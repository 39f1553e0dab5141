// Gives memory back after a flood of connections. Each connection's TLS
// state, buffers and coroutine frame come from the allocator's heaps on the
// thread that served it; once millions have come and gone, the heaps hold
// hundreds of MiB of free memory scattered among the few blocks still in use,
// which the allocator only returns to the system from a heap's top. Asked to
// after the flood, it returns the free pages wherever they lie.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

namespace tamber_worker::gateway {

class FloodMemory {
public:
    // Connections since memory was last given back that make a flood.
    static constexpr std::uint64_t kFlood = 20'000;
    // Fewer connections than this in one look: the flood is over.
    static constexpr std::uint64_t kQuiet = 2'000;
    static constexpr auto kLookPeriod = std::chrono::seconds(15);

    void accepted() { accepted_.fetch_add(1, std::memory_order_relaxed); }

    // Whether memory is to be given back now, after `total` connections in
    // all; remembers what it has seen. Called once a look.
    [[nodiscard]] bool look(std::uint64_t total);

    // Looks every `period` and gives the free memory back on `blocking` after
    // a flood. Runs until cancelled.
    [[nodiscard]] boost::asio::awaitable<void> watch(boost::asio::thread_pool& blocking,
                                                     std::chrono::steady_clock::duration period = kLookPeriod);

    // Given back so far.
    [[nodiscard]] std::uint64_t returns() const { return returns_.load(); }

private:
    std::atomic<std::uint64_t> accepted_{0};
    std::atomic<std::uint64_t> returns_{0};
    std::uint64_t seen_ = 0;
    std::uint64_t at_last_return_ = 0;
};

}  // namespace tamber_worker::gateway
