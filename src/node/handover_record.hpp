// The handover record: the one small JSON file through which an old worker
// generation and its replacement coordinate a handover. Both sides move it
// through the states of one transition table, every change under an exclusive
// flock on the state lock file beside it, written whole. Neither side keeps the
// record in memory between operations: each operation reads the file again.
//
// Also here: process identity (pid plus kernel start time, so that a recycled
// pid never passes for the process that first held it), the replacement's own
// transitions, and the small clock helpers of the polling loops.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "node/handover.hpp"
#include "util/json_record.hpp"

namespace tamber_worker::node {

inline constexpr std::string_view kHandoverRecordFile = "worker-handover.json";
inline constexpr std::string_view kHandoverClaimFile = "worker-handover.claim";
inline constexpr std::string_view kHandoverStateLockFile = "worker-handover.state.lock";

// How long a prepared record waits to be claimed.
inline constexpr std::int64_t kHandoverClaimWindowMs = 600000;

// TMBR_RUNTIME_DIR when set and not empty (taken as it is), else "/run/tamber".
[[nodiscard]] std::filesystem::path runtime_dir();

struct HandoverRecord {
    // 32 lower-case hex digits naming this handover.
    std::string generation;
    // 64 lower-case hex digits known to the two generations only; emptied at the terminal steps.
    std::string token;
    std::string expected_artifact_sha256;
    std::uint32_t old_pid = 0;
    std::uint64_t old_start_ticks = 0;
    // Stamped by the replacement on each of its transitions.
    std::optional<std::uint32_t> replacement_pid;
    std::optional<std::uint64_t> replacement_start_ticks;
    std::uint16_t gateway_port = 0;
    std::uint16_t old_gateway_port = 0;
    std::uint64_t active_streams = 0;
    std::uint64_t systemd_barrier_failures = 0;
    std::int64_t created_at_ms = 0;
    // 0 once the handover reached a terminal step.
    std::int64_t expires_at_ms = 0;
    HandoverState state = HandoverState::Prepared;

    // Moves to `target` when the transition table allows it; else the State
    // error "handover state {} cannot transition to {}". Changes nothing else.
    [[nodiscard]] std::expected<void, HandoverError> transition(HandoverState target);

    // Whether a process of this handover may still act on the record: not after
    // complete or aborted, not when a prepared record's claim window has passed,
    // else when the old process or the recorded replacement is still alive.
    [[nodiscard]] bool is_live(std::int64_t now_ms) const;

    // Compact JSON, keys in declaration order, absent replacement identity as null.
    [[nodiscard]] std::string serialize() const;
    [[nodiscard]] static json::Result<HandoverRecord> deserialize(std::string_view text);
};

// Whether the transition table allows `from` → `to`.
[[nodiscard]] bool handover_transition_allowed(HandoverState from, HandoverState to);

// Reads and parses the record (a blocking read): RecordIo "read handover
// record" or RecordEncoding "parse handover record". Symbolic links are not followed.
[[nodiscard]] std::expected<HandoverRecord, HandoverError> read_handover_record(const std::filesystem::path& path);

// The same read as a job on the pool for blocking jobs, for polling loops.
[[nodiscard]] boost::asio::awaitable<std::expected<HandoverRecord, HandoverError>> read_handover_record_async(
    boost::asio::thread_pool& blocking, std::filesystem::path path);

// Writes the record whole (temporary file beside it, fsync, rename) with mode
// 0600, creating the directory when missing.
[[nodiscard]] std::expected<void, HandoverError> write_handover_record(const std::filesystem::path& path,
                                                                       const HandoverRecord& record);

// The private-file check: `path` (not followed when it is a symbolic link) must
// be a regular file with exactly one link, permission bits 0600 and owned by
// root or the effective user. Else Storage "handover record must be a private,
// singly-linked regular file owned by root or the effective user"; failures to
// open or stat are RecordIo "open handover record" / "stat handover record".
[[nodiscard]] std::expected<void, HandoverError> open_handover_record(const std::filesystem::path& path);

// The exclusive state lock of the handover files in one directory, held until
// destruction. Opening creates "worker-handover.state.lock" (0600, never
// through a symbolic link) and applies the private-file check to it.
class HandoverStateLock {
public:
    // Waits as long as another process holds the lock. Errors: RecordIo "open
    // handover state lock" / "lock handover state", or the private-file check's.
    [[nodiscard]] static std::expected<HandoverStateLock, HandoverError> acquire(
        const std::filesystem::path& directory);

    HandoverStateLock(HandoverStateLock&& other) noexcept;
    HandoverStateLock& operator=(HandoverStateLock&&) = delete;
    HandoverStateLock(const HandoverStateLock&) = delete;
    HandoverStateLock& operator=(const HandoverStateLock&) = delete;
    ~HandoverStateLock();

private:
    explicit HandoverStateLock(int fd) : fd_(fd) {}
    int fd_;
};

// Runs `operation` while holding the state lock of the directory of
// `record_path` (State "handover record has no parent" when it has none).
[[nodiscard]] std::expected<void, HandoverError> with_handover_state_lock(
    const std::filesystem::path& record_path, const std::function<std::expected<void, HandoverError>()>& operation);

// ---------------------------------------------------------------------------
// Process identity

struct ProcessIdentity {
    std::uint32_t pid = 0;
    // Field 22 of /proc/{pid}/stat: start time in clock ticks since boot.
    std::uint64_t start_ticks = 0;
};

// The start ticks of `pid`, or nothing when its stat file cannot be read or parsed.
[[nodiscard]] std::optional<std::uint64_t> read_process_start_ticks(std::uint32_t pid);

// The start-ticks field of one /proc/{pid}/stat text (taken after the last ") ",
// since the command name may itself contain one).
[[nodiscard]] std::optional<std::uint64_t> parse_process_start_ticks(std::string_view stat);

// True exactly when `pid` is alive and started at `start_ticks`; false when no
// ticks were recorded (0).
[[nodiscard]] bool process_identity_matches(std::uint32_t pid, std::uint64_t start_ticks);

// This process's identity; State "read current worker process identity from
// /proc" when its start ticks cannot be read.
[[nodiscard]] std::expected<ProcessIdentity, HandoverError> current_process_identity();

// `bytes` bytes from the secure random generator as 2×`bytes` lower-case hex
// digits; State "generate handover secret: GetRandomFailed" on failure.
[[nodiscard]] std::expected<std::string, HandoverError> random_hex(std::size_t bytes);

// ---------------------------------------------------------------------------
// The replacement's side

// This process's handover generation while it is a replacement whose handover
// is not yet complete; else nothing.
[[nodiscard]] std::optional<std::string> replacement_handover_generation();

// The replacement's transition of the record in `directory`, with the state
// lock already held by the caller: the record must still carry this
// replacement's generation and token ("handover record no longer belongs to
// this replacement"), the transition must be allowed, and the replacement's
// pid and start ticks are stamped. complete, abort_finalized and aborted also
// empty the token, zero expiresAtMs and remove the claim file. Nothing is
// written on any failure.
[[nodiscard]] std::expected<void, HandoverError> apply_replacement_transition(const std::filesystem::path& directory,
                                                                              const HandoverEnv& environment,
                                                                              HandoverState target);

// apply_replacement_transition on the record in runtime_dir(), under its state lock.
[[nodiscard]] std::expected<void, HandoverError> locked_replacement_transition(const HandoverEnv& environment,
                                                                               HandoverState target);

// ---------------------------------------------------------------------------
// The old generation's side

// What the old generation knows of the handover it created; the handover
// driver's context carries it.
struct OldHandoverOwnership {
    std::string generation;
    std::string token;
    // "worker-handover.json" in the runtime directory; the claim and lock files lie beside it.
    std::filesystem::path record_path;
};

// The old generation's transition, under the state lock: the record must still
// carry its generation and token ("handover record no longer belongs to the old
// generation"); while the replacement asks for an abort every target but
// old_resumed is OperatorAborted. Sets activeStreams to `active_streams`.
// abort_finalized and aborted also seal the record (empty token, expiresAtMs 0,
// claim file removed). Nothing is written on any failure.
[[nodiscard]] std::expected<void, HandoverError> advance_old_handover(const OldHandoverOwnership& owner,
                                                                      HandoverState target,
                                                                      std::uint64_t active_streams);

// The old generation gives up a handover it created: removes the claim and the
// record when they are still its own (generation, token and old pid), and in
// every case clears the HandoverActive and SessionYielded flags of `signals`,
// waking their waiters. Failures are dropped: the caller can do nothing about them.
void discard_handover_record(const OldHandoverOwnership& owner, HandoverSignals& signals);

// ---------------------------------------------------------------------------
// Polling loops

// Now plus `duration` on the monotonic clock.
[[nodiscard]] std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::duration duration);

// When to poll next: now plus the larger of `step` and 1 ms, never after `deadline`.
[[nodiscard]] std::chrono::steady_clock::time_point poll_deadline(std::chrono::steady_clock::duration step,
                                                                  std::chrono::steady_clock::time_point deadline);

// ---------------------------------------------------------------------------
// JSON form

}  // namespace tamber_worker::node

namespace tamber_worker::json {

template <>
struct Codec<node::HandoverState> : EnumCodec<node::HandoverState> {
    static constexpr std::string_view name = "enum HandoverState";
    static constexpr std::array<EnumEntry<node::HandoverState>, 11> entries{{
        {"prepared", node::HandoverState::Prepared},
        {"claimed", node::HandoverState::Claimed},
        {"replacement_ready", node::HandoverState::ReplacementReady},
        {"drain_authorized", node::HandoverState::DrainAuthorized},
        {"draining", node::HandoverState::Draining},
        {"committing", node::HandoverState::Committing},
        {"complete", node::HandoverState::Complete},
        {"abort_requested", node::HandoverState::AbortRequested},
        {"old_resumed", node::HandoverState::OldResumed},
        {"abort_finalized", node::HandoverState::AbortFinalized},
        {"aborted", node::HandoverState::Aborted},
    }};
};

template <>
struct Codec<node::HandoverRecord> : RecordCodec<node::HandoverRecord> {
    static constexpr std::string_view name = "struct HandoverRecord";
    static constexpr auto fields = std::tuple{
        json::required("generation", &node::HandoverRecord::generation),
        json::required("token", &node::HandoverRecord::token),
        json::required("expectedArtifactSha256", &node::HandoverRecord::expected_artifact_sha256),
        json::required("oldPid", &node::HandoverRecord::old_pid),
        json::required("oldStartTicks", &node::HandoverRecord::old_start_ticks),
        json::optional("replacementPid", &node::HandoverRecord::replacement_pid),
        json::optional("replacementStartTicks", &node::HandoverRecord::replacement_start_ticks),
        json::required("gatewayPort", &node::HandoverRecord::gateway_port),
        json::required("oldGatewayPort", &node::HandoverRecord::old_gateway_port),
        json::required("activeStreams", &node::HandoverRecord::active_streams),
        json::defaulted("systemdBarrierFailures", &node::HandoverRecord::systemd_barrier_failures),
        json::required("createdAtMs", &node::HandoverRecord::created_at_ms),
        json::required("expiresAtMs", &node::HandoverRecord::expires_at_ms),
        json::required("state", &node::HandoverRecord::state),
    };
};

}  // namespace tamber_worker::json
