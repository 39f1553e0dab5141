#include "startup/prelude.hpp"

#include <cerrno>
#include <optional>

#include <boost/asio/this_coro.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "core/build_info.hpp"
#include "node/handover_record.hpp"
#include "node/node_lock.hpp"
#include "protocol/envelope.hpp"
#include "core/task.hpp"
#include "util/atomic_file.hpp"
#include "startup/shutdown_signal.hpp"
#include "util/blocking.hpp"
#include "util/system_text.hpp"

namespace tamber_worker::startup {

namespace {

namespace asio = boost::asio;

// One answer for every mismatch: telling which check failed would tell a
// stranger which of the secrets it guessed right.
bool claim_is_authorised(const node::HandoverRecord& record, const HandoverClaim& claim) {
    const node::HandoverEnv& environment = claim.environment;
    return record.state == node::HandoverState::Prepared && record.expires_at_ms >= claim.now_ms &&
           record.generation == environment.generation && record.token == environment.token &&
           record.old_pid == environment.old_pid && record.gateway_port == environment.gateway_port &&
           node::process_identity_matches(record.old_pid, record.old_start_ticks) &&
           record.expected_artifact_sha256 == claim.artifact_sha256;
}

// The claim file: created only once per handover, so that a second
// replacement with the same parameters can never claim the record again.
std::expected<void, node::HandoverError> write_claim_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return std::unexpected(node::HandoverError::record_io("handover authorization was already claimed", util::last_system_error()));
    }
    const std::string line = fmt::format("{}\n", ::getpid());
    if (!util::write_all(fd, line) || ::fsync(fd) != 0) {
        const std::error_code error = util::last_system_error();
        ::close(fd);
        return std::unexpected(node::HandoverError::record_io("persist handover claim", error));
    }
    if (::close(fd) != 0) {
        return std::unexpected(node::HandoverError::record_io("persist handover claim", util::last_system_error()));
    }
    return {};
}

std::expected<void, node::HandoverError> claim_under_state_lock(const HandoverClaim& claim) {
    auto lock = node::HandoverStateLock::acquire(claim.runtime_dir);
    if (!lock) return std::unexpected(std::move(lock.error()));

    const std::filesystem::path record_path = claim.runtime_dir / node::kHandoverRecordFile;
    if (auto checked = node::open_handover_record(record_path); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    auto record = node::read_handover_record(record_path);
    if (!record) return std::unexpected(std::move(record.error()));
    if (!claim_is_authorised(*record, claim)) {
        return std::unexpected(
            node::HandoverError::state("handover authorization does not match the live lock holder and replacement"));
    }
    if (auto written = write_claim_file(claim.runtime_dir / node::kHandoverClaimFile); !written) {
        return written;
    }
    return node::apply_replacement_transition(claim.runtime_dir, claim.environment, node::HandoverState::Claimed);
}

}  // namespace

std::expected<void, core::WorkerError> claim_handover_authorization(const HandoverClaim& claim) {
    if (auto claimed = claim_under_state_lock(claim); !claimed) {
        return std::unexpected(core::WorkerError::node_lock_acquire(claim.lock_path.string(), claimed.error().display()));
    }
    return {};
}

asio::awaitable<std::expected<std::uint8_t, core::WorkerError>> run_prelude(asio::thread_pool& blocking,
                                                                     PreludeOptions options) {
    const auto executor = co_await asio::this_coro::executor;
    // From here to the end of `run`, SIGTERM and SIGINT end the worker in
    // order, whatever it is doing when they arrive.
    const ShutdownSignals signals(executor);
    const std::optional<node::HandoverEnv> replacement = node::HandoverEnv::from_env();
    // The fixed paths, or only the ones given (the legacy file only beside a given lock).
    const std::filesystem::path lock_path = options.lock_path.empty() ? node::node_lock_path() : options.lock_path;
    const std::filesystem::path legacy_lock_path =
        options.lock_path.empty() ? node::legacy_node_lock_path() : options.legacy_lock_path;

    // Held until the worker has stopped; its copies share the one descriptor.
    std::optional<node::NodeLock> node_lock;
    auto acquired = node::acquire_node_lock(lock_path, legacy_lock_path);
    if (!replacement) {
        if (!acquired) co_return std::unexpected(std::move(acquired.error()));
        node_lock = std::move(*acquired);
    } else {
        if (acquired) {
            // No old process holds the lock: nothing to take over from.
            co_return std::unexpected(core::WorkerError::node_lock_acquire(
                lock_path.string(),
                "handover replacement started without a live lock holder: TMBR_HANDOVER_GENERATION, "
                "TMBR_HANDOVER_TOKEN, TMBR_HANDOVER_GATEWAY_PORT and TMBR_HANDOVER_OLD_PID are set only by a "
                "worker for the replacement it starts; unset them"));
        }
        if (acquired.error().kind != core::WorkerError::Kind::NodeLockHeld) {
            co_return std::unexpected(std::move(acquired.error()));
        }
        auto build = core::BuildInfo::current();
        if (!build) co_return std::unexpected(core::WorkerError::io(build.error()));
        const HandoverClaim claim{
            .environment = *replacement,
            .runtime_dir = options.runtime_dir.empty() ? node::runtime_dir() : options.runtime_dir,
            .lock_path = lock_path,
            .artifact_sha256 = build->artifact_sha256,
            .now_ms = protocol::unix_now_ms(),
        };
        auto claim_job = [&claim] { return claim_handover_authorization(claim); };
        auto claimed = co_await util::run_blocking(blocking, std::move(claim_job));
        if (!claimed) co_return std::unexpected(std::move(claimed.error()));
        node_lock.emplace(lock_path);
        (void)core::spawn_task(executor, "node lock keeper",
                               node::run_node_lock_keeper(lock_path, legacy_lock_path, *node_lock));
    }

    // A worker without root holds a file others may rename: it ends once it has lost it.
    (void)core::spawn_task(executor, "node lock watch", node::run_node_lock_watch(*node_lock));

    if (!selfupdate::rollback_crash_loop(executor, blocking, options.crash_loop)) {
        co_return kRollbackExitStatus;
    }

    auto worker = run_worker(blocking, std::move(options.worker));
    auto outcome = co_await std::move(worker);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    co_return std::uint8_t{0};
}

}  // namespace tamber_worker::startup
