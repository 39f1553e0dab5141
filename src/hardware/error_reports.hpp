// Sends the process's error reports to the controller: every 30 seconds, the
// reports filed since the last pass, oldest first, with the count of lost
// occurrences on the first of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/error_reports.hpp"
#include "router/module.hpp"

namespace tamber_worker::hardware {

inline constexpr std::string_view kErrorReportType = "worker:error_report";
inline constexpr std::chrono::seconds kErrorReportPeriod{30};
// No report announces more occurrences, and no pass more dropped ones; the
// excess counts as dropped and waits for a later pass.
inline constexpr std::uint32_t kMaxAnnouncedCount = 1'000'000;

// {"nodeId", "tag", "name", "message", "frames", "context" (only when there is
// one), "occurrences", "dropped"}.
[[nodiscard]] json::Value error_report_payload(const std::string& node_id, const core::ErrorReport& report,
                                               std::uint32_t dropped);

// One pass: takes the stored reports and queues them; what cannot be queued
// goes back to the registry. Gives how many were queued.
std::size_t send_error_report_pass(const router::ModuleContext& context);

// The task body: a pass at once, then one every `period`, until the session
// aborts it.
[[nodiscard]] boost::asio::awaitable<void> send_error_reports(
    std::shared_ptr<const router::ModuleContext> context,
    std::chrono::steady_clock::duration period = kErrorReportPeriod);

}  // namespace tamber_worker::hardware
