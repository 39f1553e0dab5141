// The old generation's end of an aborted handover. Once the controller has
// finalised the abort, a task waits until the aborted replacement process is
// really gone, moves the record to "aborted", removes it, and tells the
// controller with "worker:handover_complete" marked as aborted.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "node/handover_record.hpp"
#include "router/module.hpp"

namespace tamber_worker::selfupdate {

struct AbortFinalizationInput {
    std::string node_id;
    std::string generation;
    // The replacement as the record knew it; none when it never stamped itself.
    std::optional<node::ProcessIdentity> replacement;
    std::uint64_t systemd_barrier_failures = 0;
};

struct AbortFinalizationTiming {
    std::chrono::milliseconds window{300000};
    std::chrono::milliseconds step{250};
};

// Whether the process still runs as the one identified: its stat entry
// reads, carries the same start ticks, and it is neither a zombie nor dead.
[[nodiscard]] bool replacement_still_running(const node::ProcessIdentity& identity);

// Returns once the replacement is gone (at once without an identity). When
// it still runs at the end of the window: the record's read error, or the
// Timeout "the aborted replacement process to exit" with the record's state.
[[nodiscard]] boost::asio::awaitable<std::expected<void, node::HandoverError>> wait_for_replacement_exit(
    std::optional<node::ProcessIdentity> replacement, std::string generation, std::filesystem::path record_path,
    AbortFinalizationTiming timing, boost::asio::thread_pool& blocking);

// Under the state lock: a missing record is nothing to clean; one of another
// generation is refused; otherwise it is moved to "aborted" (written only
// when it was not there yet) and removed. Blocking.
[[nodiscard]] std::expected<void, node::HandoverError> clean_finalized_abort(const std::filesystem::path& record_path,
                                                                             const std::string& generation);

// The task: wait, clean, report. Failures are logged, and then nothing is sent.
boost::asio::awaitable<void> finalize_handover_abort(AbortFinalizationInput input,
                                                     std::shared_ptr<const router::ModuleContext> context,
                                                     AbortFinalizationTiming timing = {});

}  // namespace tamber_worker::selfupdate
