// Bytes taken from a budget the whole process shares, by many threads at
// once: a taking that would pass its ceiling takes nothing.
#pragma once

#include <atomic>
#include <cstdint>

namespace tamber_worker::gateway {

class ByteBudget {
public:
    // Takes `bytes` when all that is taken then stays within `ceiling`.
    [[nodiscard]] bool try_take(std::uint64_t bytes, std::uint64_t ceiling) {
        std::uint64_t used = used_.load();
        do {
            if (used + bytes > ceiling) return false;
        } while (!used_.compare_exchange_weak(used, used + bytes));
        return true;
    }
    void give_back(std::uint64_t bytes) { used_.fetch_sub(bytes); }
    [[nodiscard]] std::uint64_t used() const { return used_.load(); }

private:
    std::atomic<std::uint64_t> used_{0};
};

}  // namespace tamber_worker::gateway
