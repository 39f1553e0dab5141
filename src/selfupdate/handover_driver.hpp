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
};

// How the driver ended; Committed only when `end_process` returned.
enum class HandoverOutcome { Committed, Abandoned, Resumed };

// The driver; on success it ends the process and never returns.
[[nodiscard]] boost::asio::awaitable<HandoverOutcome> drive_handover(HandoverDriverContext context,
                                                                     std::shared_ptr<const router::ModuleContext> session);

struct StartedHandover;
// Starts `drive_handover` as a task of its own.
void spawn_handover_driver(std::shared_ptr<const router::ModuleContext> session, StartedHandover started);

// The marker after a handover that did not go through: "rolled_back" with the
// reason; a missing marker stays missing.
void mark_update_rolled_back(const std::filesystem::path& marker_path, const std::string& reason);

}  // namespace tamber_worker::selfupdate
