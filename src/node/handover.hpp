// The part of the self-update handover that the worker core relies on: the
// replacement's environment, the process-wide handover signals, the handover
// error, and the operations the node-lock keeper performs once a replacement
// holds the node lock (systemd main-process transfer, completing the record).
// The record itself, its state machine and process identity are in
// handover_record.hpp.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tamber_worker::node {

// The states of the handover record, in the order of a handover. Files and
// messages carry the snake_case name (`as_str`), never the value.
enum class HandoverState {
    Prepared,
    Claimed,
    ReplacementReady,
    DrainAuthorized,
    Draining,
    Committing,
    Complete,
    AbortRequested,
    OldResumed,
    AbortFinalized,
    Aborted,
};

// "prepared", "claimed", "replacement_ready", …
[[nodiscard]] std::string_view as_str(HandoverState state);

// The one error of every handover operation of both generations. Its display
// text reaches the controller and the logs, so every wording is fixed.
struct HandoverError {
    enum class Kind { State, OperatorAborted, Timeout, Storage, RecordIo, RecordEncoding, Systemd, SystemdIo };

    Kind kind = Kind::State;
    // State/Storage/Systemd: the message; RecordIo/RecordEncoding/SystemdIo: the context;
    // Timeout: the operation waited for.
    std::string text;
    // RecordIo/RecordEncoding/SystemdIo: the underlying error's text.
    std::string source;
    // Timeout only: how long was waited, for which handover, the record's state
    // when the wait gave up, and what the operator should do about it.
    std::chrono::nanoseconds timeout{};
    std::string generation;
    HandoverState last_state = HandoverState::Prepared;
    std::string remediation;

    static HandoverError state(std::string message) { return of(Kind::State, std::move(message)); }
    static HandoverError operator_aborted() { return of(Kind::OperatorAborted, {}); }
    static HandoverError timed_out(std::string operation, std::chrono::nanoseconds timeout, std::string generation,
                                   HandoverState last_state, std::string remediation) {
        HandoverError error = of(Kind::Timeout, std::move(operation));
        error.timeout = timeout;
        error.generation = std::move(generation);
        error.last_state = last_state;
        error.remediation = std::move(remediation);
        return error;
    }
    static HandoverError storage(std::string message) { return of(Kind::Storage, std::move(message)); }
    static HandoverError record_io(std::string context, const std::error_code& error) {
        return of(Kind::RecordIo, std::move(context), error.message());
    }
    static HandoverError record_encoding(std::string context, std::string error) {
        return of(Kind::RecordEncoding, std::move(context), std::move(error));
    }
    static HandoverError systemd(std::string message) { return of(Kind::Systemd, std::move(message)); }
    static HandoverError systemd_io(std::string context, const std::error_code& error) {
        return of(Kind::SystemdIo, std::move(context), error.message());
    }
    static HandoverError of(Kind kind, std::string text, std::string source = {}) {
        HandoverError error;
        error.kind = kind;
        error.text = std::move(text);
        error.source = std::move(source);
        return error;
    }

    // For Timeout: "timed out after {timeout} waiting for {operation} in handover
    // generation {generation} (last state: {state}); {remediation}".
    [[nodiscard]] std::string display() const;
};

// A duration as the Timeout text writes it: "300s", "1.5s", "250ms", "12µs", "5ns".
[[nodiscard]] std::string compact_duration(std::chrono::nanoseconds duration);

// The parameters the old generation passes to its replacement. Present only in
// a replacement process; read anew on every call.
struct HandoverEnv {
    std::string generation;
    std::string token;
    std::uint16_t gateway_port = 0;
    std::uint32_t old_pid = 0;

    // Nothing unless TMBR_HANDOVER_GENERATION and TMBR_HANDOVER_TOKEN are
    // non-blank after trimming, TMBR_HANDOVER_GATEWAY_PORT is a non-zero u16 and
    // TMBR_HANDOVER_OLD_PID a non-zero u32 (both parsed without trimming).
    [[nodiscard]] static std::optional<HandoverEnv> from_env();
};

// Process-wide handover flags with one wake-up shared by every waiter.
class HandoverSignals {
public:
    enum class Flag {
        // A handover is under way in the old generation.
        HandoverActive,
        // The old generation's session stepped aside; its health endpoint gives up the port.
        SessionYielded,
        // The controller asked this replacement to abort.
        ReplacementAbortRequested,
        // This replacement's handover record reached "complete".
        ReplacementCommitted,
    };

    HandoverSignals();
    ~HandoverSignals();
    HandoverSignals(const HandoverSignals&) = delete;
    HandoverSignals& operator=(const HandoverSignals&) = delete;

    [[nodiscard]] bool is_set(Flag flag) const;
    // Stores the value and wakes every waiter.
    void set(Flag flag, bool value);

    struct Waiter;

private:
    friend boost::asio::awaitable<void> wait_for_handover_signal(HandoverSignals& signals, Flag flag, bool wanted);

    std::array<std::atomic<bool>, 4> flags_{};
    std::mutex waiters_mutex_;
    std::vector<std::shared_ptr<Waiter>> waiters_;
};

// Set once the replacement's handover record has been moved to "complete".
inline constexpr HandoverSignals::Flag REPLACEMENT_HANDOVER_COMPLETE = HandoverSignals::Flag::ReplacementCommitted;

// The process's signals.
[[nodiscard]] HandoverSignals& handover_signals();

// Completes as soon as `flag` has the value `wanted`, checking again after
// every wake-up (registered before the first check, so none is missed).
boost::asio::awaitable<void> wait_for_handover_signal(HandoverSignals& signals, HandoverSignals::Flag flag,
                                                      bool wanted);

// Makes `pid` the service manager's main process of this unit over the
// notification socket, acknowledged by a barrier. Succeeds at once outside
// systemd. Blocks for up to 5 s while waiting for the acknowledgement.
[[nodiscard]] std::expected<void, HandoverError> transfer_systemd_main_pid(std::uint32_t pid);

// Moves this replacement's handover record to `target` under the handover state lock.
[[nodiscard]] std::expected<void, HandoverError> advance_replacement_handover(HandoverState target);

// What a replacement does once it holds the node lock; tests substitute their own.
class ReplacementHandover {
public:
    virtual ~ReplacementHandover() = default;
    [[nodiscard]] virtual std::expected<void, HandoverError> transfer_systemd_main_pid(std::uint32_t pid) = 0;
    [[nodiscard]] virtual std::expected<void, HandoverError> advance_replacement_handover(HandoverState target) = 0;
};

// The process's own implementation, calling the functions above.
[[nodiscard]] ReplacementHandover& process_replacement_handover();

}  // namespace tamber_worker::node
