// Process-wide objects that outlive every controller session and that the
// session's inbound frame handler writes or signals: the controller's release
// endpoint, the wake-ups of the credential readers, the reply slots of the
// worker's own requests to the controller, and the inference pressure flags
// that a session's end partly resets.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "protocol/envelope.hpp"
#include "core/task.hpp"

namespace tamber_worker::core {

// The controller's release endpoint from the latest register acknowledgement;
// self-update lists releases there unless TMBR_CONTROLLER_RELEASE_URL is set.
class ReleaseBase {
public:
    [[nodiscard]] std::optional<std::string> get() const;
    void set(std::optional<std::string> value);

private:
    mutable std::shared_mutex mutex_;
    std::optional<std::string> value_;
};

[[nodiscard]] ReleaseBase& release_base();

// A wake-up with one permit: `raise` wakes one waiting task, or, with none
// waiting, lets the next `wait` return at once. Raises before a wait fold into one.
class WakeSignal {
public:
    void raise();
    // Observes cancellation; a permit handed to a wait that is cancelled at the
    // same moment is passed on, not lost.
    [[nodiscard]] boost::asio::awaitable<void> wait();

private:
    std::mutex mutex_;
    bool permit_ = false;
    // Only the waiting task owns its bell: a process-wide signal must not keep
    // a bell (and the runtime's channel inside it) alive past the runtime.
    std::vector<std::weak_ptr<core::Doorbell>> waiters_;
};

// Raised when the register acknowledgement stored new data gateway credentials
// or a new metrics-scrape token; the gateway reloads them at once.
[[nodiscard]] WakeSignal& gateway_credentials_changed();
// Raised when it stored a new model transfer token.
[[nodiscard]] WakeSignal& model_transfer_credentials_changed();

// Requests the worker sends to the controller and whose replies come back as
// inbound frames, matched by the request id inside the reply's payload. The
// requester registers a slot before it sends, then waits on it; the frame
// handler delivers. Each registry is one map under one lock.
template <class Reply>
class PendingReplies {
public:
    class Slot;

    // Registers a slot under `request_id`; an earlier slot of the same id is
    // replaced (and its waiter gets nothing).
    [[nodiscard]] std::shared_ptr<Slot> insert(const std::string& request_id,
                                               const boost::asio::any_io_executor& executor);
    // Removes the entry of `request_id` and hands `reply` to its waiter. False
    // when there is no entry or its waiter has already given up.
    [[nodiscard]] bool deliver(std::string_view request_id, Reply reply);
    [[nodiscard]] std::size_t size() const;

private:
    void forget(const std::string& request_id, const std::shared_ptr<Slot>& slot);

    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Slot>, std::less<>> entries_;
};

template <class Reply>
class PendingReplies<Reply>::Slot {
public:
    Slot(PendingReplies& registry, std::string request_id, const boost::asio::any_io_executor& executor);

    // The reply, or nothing when none came within `timeout`. Giving up removes
    // the slot's entry, so a later reply is reported as late. The wait owns
    // the slot while it runs.
    [[nodiscard]] static boost::asio::awaitable<std::optional<Reply>> wait(std::shared_ptr<Slot> slot,
                                                                         std::chrono::steady_clock::duration timeout);

private:
    friend class PendingReplies;

    PendingReplies& registry_;
    const std::string request_id_;
    core::Doorbell bell_;
    std::mutex mutex_;
    std::optional<Reply> reply_;
    bool gone_ = false;
};

// What the controller allowed the worker to evict.
using EvictionAdvice = std::vector<protocol::EvictionAllowedModel>;
// A refreshed transfer grant, or the controller's refusal text.
using GrantRefreshResult = std::expected<std::string, std::string>;

using EvictionAdviceRegistry = PendingReplies<EvictionAdvice>;
using GrantRefreshRegistry = PendingReplies<GrantRefreshResult>;

[[nodiscard]] EvictionAdviceRegistry& eviction_advice_registry();
[[nodiscard]] GrantRefreshRegistry& grant_refresh_registry();

// The controller's word on inference running on the node, which caps model
// and image transfers. Plain words, written without a lock.
struct InferencePressureState {
    std::atomic<std::uint64_t> floor_bytes_per_second{0};
    std::atomic<bool> active{false};
    // False until the controller first speaks, and again after each session's
    // end: a new controller must restate its view before it counts.
    std::atomic<bool> set{false};
};

[[nodiscard]] InferencePressureState& inference_pressure_state();

}  // namespace tamber_worker::core
