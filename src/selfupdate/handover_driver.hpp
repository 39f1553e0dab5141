// What the old generation does after it answered a self-update: in restart
// mode it ends shortly after the reply; in handover mode it drives its side
// of the handover: it waits for the controller's authorisation to drain,
// drains the data gateway's inference streams, commits, hands systemd's
// main-process role to the replacement and ends. A replacement that dies or
// a record that changes hands abandons the handover (backup executable back,
// marker rolled back, record removed); an operator's abort resumes the old
// generation.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <sys/types.h>

#include "router/module.hpp"
#include "node/handover_record.hpp"

namespace tamber_worker::selfupdate {

// How long the process lingers after an update reply so that it is sent.
inline constexpr auto kExitAfterUpdateReplyDelay = std::chrono::milliseconds(250);

// Ends the process with status 0 after the delay.
void spawn_exit_after_update_reply(const boost::asio::any_io_executor& executor);

struct HandoverDriverTiming {
    // Each wait is re-armed with a warning when it runs out: the old
    // generation never gives a handover up only because of time.
    std::chrono::milliseconds window{300000};
    std::chrono::milliseconds record_poll{250};
    std::chrono::milliseconds drain_tick{100};
    std::chrono::milliseconds commit_retry{1000};
    // How long an abandoned replacement may take to end after SIGTERM before it is killed.
    std::chrono::milliseconds terminate_grace{5000};
};

struct HandoverDriverContext {
    node::OldHandoverOwnership ownership;
    // The replacement, a child of this process.
    pid_t replacement_pid = 0;
    std::filesystem::path executable;
    std::filesystem::path marker_path;
    HandoverDriverTiming timing;
    // Ends the process once the replacement is the main process; tests put
    // their own in place. Empty: the process ends.
    std::function<void(int status)> end_process;
    // Runs on the pool for blocking jobs once the replacement is the main
    // process, right before `end_process`. Empty: `finish_process_work`.
    std::function<void()> before_exit;
};

// What the old generation lets finish before it ends: the benchmark
// harnesses it runs are ended, and a lighting job that holds the hardware
// lock is waited for. The lock is kept, so no lighting job starts while the
// process ends.
void finish_process_work();

// How the driver ended; Committed only when `end_process` returned.
enum class HandoverOutcome { Committed, Abandoned, Resumed };

// The driver; on success it ends the process and never returns.
[[nodiscard]] boost::asio::awaitable<HandoverOutcome> drive_handover(HandoverDriverContext context,
                                                                     std::shared_ptr<const router::ModuleContext> session);

struct StartedHandover;
// Starts `drive_handover` as a task of its own.
void spawn_handover_driver(std::shared_ptr<const router::ModuleContext> session, StartedHandover started);

// The marker after a handover that did not go through: "rolled_back" with the
// reason; a missing marker stays missing. When the backup could not be put
// back (`restore_failure`), the marker says "rollback_failed" and its reason
// says why, instead of claiming that the previous executable returned.
void mark_update_rolled_back(const std::filesystem::path& marker_path, const std::string& reason,
                             const std::optional<std::string>& restore_failure = std::nullopt);

// Waits until the replacement child has exited and reaps it, so that an
// aborted replacement does not linger as a zombie whose process entry still
// looks alive. Polls every `step`.
boost::asio::awaitable<void> reap_replacement(pid_t pid, std::chrono::milliseconds step);

}  // namespace tamber_worker::selfupdate
