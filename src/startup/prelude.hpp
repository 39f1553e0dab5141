// The start of the `run` subcommand, before the worker itself: is this process
// a handover replacement, the node lock (or, for a replacement, the claim of
// the handover record), and the crash-loop guard of self-update.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "selfupdate/crash_loop_guard.hpp"
#include "node/handover.hpp"
#include "startup/run_worker.hpp"
#include "core/exit_status.hpp"
#include "core/worker_error.hpp"

namespace tamber_worker::startup {

// Exit status when the crash-loop guard has just put the previous executable back.
inline constexpr std::uint8_t kRollbackExitStatus = core::kExitRestart;

// What a replacement needs to claim the handover record.
struct HandoverClaim {
    node::HandoverEnv environment;
    // Holds "worker-handover.json", ".claim" and ".state.lock".
    std::filesystem::path runtime_dir;
    // Named in every failure (the claim stands in for taking the node lock).
    std::filesystem::path lock_path;
    // The running executable's digest, which the old process announced.
    std::string artifact_sha256;
    // Milliseconds since the Unix epoch.
    std::int64_t now_ms = 0;
};

// The replacement's claim: under the handover state lock, the record must be
// "prepared", unexpired and name this replacement, a live old process and this
// executable; then the claim file is created exclusively with this process's id
// and the record moves to "claimed". Every failure is `NodeLockAcquire` with
// the lock path and the handover error's text. Blocking.
[[nodiscard]] std::expected<void, core::WorkerError> claim_handover_authorization(const HandoverClaim& claim);

struct PreludeOptions {
    // Empty: the fixed node lock path (and the fixed legacy lock file).
    std::filesystem::path lock_path;
    // With a `lock_path` given: the earlier releases' lock file to take too,
    // if any.
    std::filesystem::path legacy_lock_path;
    // Empty: the runtime directory of the handover files.
    std::filesystem::path runtime_dir;
    selfupdate::CrashLoopGuardOptions crash_loop;
    RunWorkerOptions worker;
};

// The whole `run` subcommand: 0 once the worker has stopped after a signal,
// 70 after a crash-loop rollback, else the error (75 for a held lock, by the
// caller's mapping).
[[nodiscard]] boost::asio::awaitable<std::expected<std::uint8_t, core::WorkerError>> run_prelude(
    boost::asio::thread_pool& blocking, PreludeOptions options = {});

}  // namespace tamber_worker::startup
