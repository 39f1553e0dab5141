// The sockets one listener holds open, counted from accept to close.
//
// Admission bounds the connections it keeps, but a connection it evicted or
// that ended still holds its descriptor until its own task closes it (only
// that task may: closing a descriptor another thread may still use would let
// the number be reused under it). The accept loop reads this count to wait
// for such closes instead of accepting past the listener's share of the
// process's descriptors (see listener_support.hpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace tamber_worker::gateway {

class OpenSockets {
public:
    // One accepted socket's place in the count; given back when destroyed,
    // so it is kept until after its socket is closed.
    class Slot {
    public:
        Slot() = default;
        Slot(Slot&& other) noexcept : owner_(std::move(other.owner_)) {}
        Slot& operator=(Slot&& other) noexcept {
            if (this != &other) {
                give_back();
                owner_ = std::move(other.owner_);
            }
            return *this;
        }
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot() { give_back(); }

    private:
        friend class OpenSockets;
        explicit Slot(std::shared_ptr<OpenSockets> owner) : owner_(std::move(owner)) {}
        void give_back() {
            if (auto owner = std::move(owner_)) owner->closed();
        }
        std::shared_ptr<OpenSockets> owner_;
    };

    // Counts one more open socket.
    [[nodiscard]] static Slot take(const std::shared_ptr<OpenSockets>& sockets) {
        sockets->open_.fetch_add(1);
        return Slot(sockets);
    }
    [[nodiscard]] std::size_t count() const { return open_.load(); }

    // `wake` runs on the closing thread after each close while `waiting` is
    // set; an empty function withdraws it (it is not running once this returns).
    void set_waker(std::function<void()> wake) {
        const std::lock_guard lock(mutex_);
        wake_ = std::move(wake);
    }
    void waiting(bool waiting) { waiting_.store(waiting); }

private:
    void closed() {
        // (Both sequentially consistent: a waiter that set `waiting_` and then
        // read the count either saw this close or is woken by it.)
        open_.fetch_sub(1);
        if (!waiting_.load()) return;
        const std::lock_guard lock(mutex_);
        if (wake_) wake_();
    }

    std::atomic<std::size_t> open_{0};
    std::atomic<bool> waiting_{false};
    std::mutex mutex_;
    std::function<void()> wake_;
};

}  // namespace tamber_worker::gateway
