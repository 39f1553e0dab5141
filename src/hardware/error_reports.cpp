/*
 * Moves error reports from the process-wide registry to the controller's outbound queue. A pass
 * takes everything stored, limits the counts it will announce, then queues one message per report
 * until the queue refuses one. Whatever was not queued returns to the registry, as does the part
 * of the drop count above the limit, so a later pass can send it. The task at the end repeats the
 * pass on a fixed schedule.
 */
#include "hardware/error_reports.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "protocol/envelope.hpp"

namespace tamber_worker::hardware {

namespace asio = boost::asio;

namespace {

// Adds in 64 bits and clamps, so 4294967290 + 10 gives 4294967295 instead of wrapping round to 4.
std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b) {
    const std::uint64_t sum = static_cast<std::uint64_t>(a) + b;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

json::Value error_report_payload(const std::string& node_id, const core::ErrorReport& report, std::uint32_t dropped) {
    json::Value payload = json::Value::object();
    payload["nodeId"] = node_id;
    payload["tag"] = core::error_tag_text(report.tag);
    payload["name"] = report.name;
    payload["message"] = report.message;
    payload["frames"] = report.frames;
    if (report.context) payload["context"] = *report.context;
    payload["occurrences"] = report.occurrences;
    payload["dropped"] = dropped;
    return payload;
}

std::size_t send_error_report_pass(const router::ModuleContext& context) {
    // Checked before taking, so that with a closed queue the reports stay in the registry
    // untouched.
    if (context.outbound.is_closed()) return 0;
    auto taken = core::take_error_reports();
    if (!taken || taken->reports.empty()) return 0;

    std::uint32_t dropped = taken->dropped;
    for (auto& report : taken->reports) {
        if (report.occurrences > kMaxAnnouncedCount) {
            // Example: 1,500,000 occurrences with 20 already dropped leave the report at 1,000,000
            // and raise the drop count to 500,020.
            dropped = saturating_add(dropped, report.occurrences - kMaxAnnouncedCount);
            report.occurrences = kMaxAnnouncedCount;
        }
    }
    if (dropped > kMaxAnnouncedCount) {
        // Runs after the loop because the loop can push the count over the limit. A count of
        // 2,500,000 sends 1,500,000 back and leaves 1,000,000 for this pass.
        core::requeue_error_reports({}, dropped - kMaxAnnouncedCount);
        dropped = kMaxAnnouncedCount;
    }

    auto& reports = taken->reports;
    for (std::size_t i = 0; i < reports.size(); ++i) {
        // The drop count belongs to the pass, not to a report; putting it on the first message
        // only keeps a receiver that adds the counts up from counting it twice.
        const std::uint32_t announced = i == 0 ? dropped : 0;
        auto message = protocol::outbound_message(std::string(kErrorReportType),
                                                  error_report_payload(context.node_id, reports[i], announced));
        // The payload was built from a const reference, so `reports[i]` is still whole and can go
        // back. If the second of three reports is refused, the last two return with a count of 0,
        // because the first message already carried it, and the result is 1.
        if (context.outbound.try_send(std::move(message)) != router::SendOutcome::Queued) {
            // Put back what was not sent, in order, with the drop count not yet announced.
            std::vector<core::ErrorReport> unsent(std::make_move_iterator(reports.begin() + static_cast<long>(i)),
                                                  std::make_move_iterator(reports.end()));
            core::requeue_error_reports(std::move(unsent), announced);
            return i;
        }
    }
    return reports.size();
}

asio::awaitable<void> send_error_reports(std::shared_ptr<const router::ModuleContext> context,
                                         std::chrono::steady_clock::duration period) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        send_error_report_pass(*context);
        // Advances from the previous due time, not from now, so the duration of a pass does not
        // shift the schedule.
        next += period;
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace tamber_worker::hardware
