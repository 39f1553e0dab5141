// The health endpoint: a minimal HTTP listener that tells a local supervisor
// whether the worker is up and in which mode (working, waiting to be enrolled,
// refused for a protocol revision mismatch). Every request gets the same 200
// answer with a small JSON body built from the process-wide `HealthState`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "node/handover.hpp"

namespace tamber_worker::node {

enum class HealthMode : std::uint8_t { Worker = 0, AwaitingEnrollment = 1, ExplicitTokenRequired = 2 };

struct ProtocolMismatch {
    std::string expected_revision;
    std::string received_revision;
};

// Written by start-up, the enrollment loops and the connection supervisor; read
// by every health connection. Mode and count are independent atomic words (a
// reader may see one updated before the other); the mismatch has its own mutex.
class HealthState {
public:
    // The mismatch slot, locked for as long as this guard lives.
    class MismatchSlot {
    public:
        std::optional<ProtocolMismatch>& operator*() { return slot_; }
        std::optional<ProtocolMismatch>* operator->() { return &slot_; }

    private:
        friend class HealthState;
        MismatchSlot(std::mutex& mutex, std::optional<ProtocolMismatch>& slot) : lock_(mutex), slot_(slot) {}
        std::unique_lock<std::mutex> lock_;
        std::optional<ProtocolMismatch>& slot_;
    };

    [[nodiscard]] HealthMode mode() const { return mode_.load(std::memory_order_relaxed); }
    [[nodiscard]] std::uint64_t controller_count() const { return controller_count_.load(std::memory_order_relaxed); }
    // The number of controllers of an ambiguous LAN discovery; 0 once one is chosen.
    void set_controller_count(std::uint64_t count) { controller_count_.store(count, std::memory_order_relaxed); }

    // True: awaiting enrollment, mismatch cleared (count kept).
    // False: worker mode, count 0 (mismatch kept).
    void set_enrollment_mode(bool awaiting);
    // Awaiting enrollment with an explicit token required; count 0, mismatch cleared.
    void set_explicit_token_required();

    [[nodiscard]] MismatchSlot lock_mismatch() { return MismatchSlot(mismatch_mutex_, mismatch_); }

    // The compact JSON body for the current state.
    [[nodiscard]] std::string body();

private:
    std::atomic<HealthMode> mode_{HealthMode::Worker};
    std::atomic<std::uint64_t> controller_count_{0};
    std::mutex mismatch_mutex_;
    std::optional<ProtocolMismatch> mismatch_;
};

// The process's state and its setters.
[[nodiscard]] HealthState& health_state();
void set_health_enrollment_mode(bool awaiting);
void set_health_explicit_token_required();
[[nodiscard]] HealthState::MismatchSlot lock_health_mismatch();

// The whole HTTP response for `body`.
[[nodiscard]] std::string health_response(std::string_view body);

// The accept back-off: 50 ms, doubling after every error up to 5 s, back to
// 50 ms after an accepted connection.
class AcceptBackoff {
public:
    [[nodiscard]] std::chrono::milliseconds current() const { return delay_; }
    // The delay to sleep now; the next one is doubled.
    std::chrono::milliseconds next_after_error();
    void reset() { delay_ = kInitial; }

    static constexpr std::chrono::milliseconds kInitial{50};
    static constexpr std::chrono::milliseconds kLimit{5000};

private:
    std::chrono::milliseconds delay_ = kInitial;
};

struct HealthEndpointOptions {
    std::string bind;
    std::uint16_t port = 0;
    // A handover replacement retries binding while the old process holds the port.
    bool replacement = false;
    HealthState* state = nullptr;
    node::HandoverSignals* signals = nullptr;
    // Called every time the listener is bound (tests learn the port from it).
    std::function<void(const boost::asio::ip::tcp::endpoint&)> on_listening;
};

// The answer does not depend on the request, so every connection is answered
// the moment it is accepted; a client that keeps its connection open, or never
// sends its request, cannot delay anyone else. After the answer the endpoint
// reads (and drops) what the client sends, for at most this long, so that
// closing does not reset a connection whose request has not been read yet.
inline constexpr std::chrono::seconds kHealthLingerLimit{5};
// Connections kept open at once. One more evicts the oldest: it has had its
// answer already, so only descriptors and memory are at stake.
inline constexpr std::size_t kMaxHealthConnections = 64;

// The listener task on the process's state and signals; a replacement is
// recognised by its handover environment. Ends only when the port cannot be
// bound in an ordinary start (one warning; the worker runs on without it).
boost::asio::awaitable<void> run_health_endpoint(std::string bind, std::uint16_t port);
boost::asio::awaitable<void> run_health_endpoint(HealthEndpointOptions options);

}  // namespace tamber_worker::node
