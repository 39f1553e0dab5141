/*
 * Builds at most one activity record from a phase name and passes it on for sending at once,
 * keeping no state between calls and applying no throttle.
 */
#include "transfer/staging_phase.hpp"

#include "protocol/envelope.hpp"
#include "router/module.hpp"
#include "transfer/activity_progress.hpp"

namespace tamber_worker::transfer {

void report_staging_progress(const router::ModuleContext& context, std::string_view phase,
                             std::optional<std::string> detail, std::string_view repo_id, std::string_view image_ref,
                             std::optional<std::string> operation_id) {
    // Stays empty for any phase other than the two below, yet the event is still sent. It then
    // differs from clear_staging_progress() only in that it keeps the operation id.
    std::optional<protocol::Activity> record;
    if (phase == "staging_model" || phase == "pulling_image") {
        protocol::Activity activity;
        activity.kind = phase == "staging_model" ? "model" : "image";
        // Only the name that belongs to the phase is read; the other argument is ignored.
        activity.name = std::string(phase == "staging_model" ? repo_id : image_ref);
        activity.detail = std::move(detail);
        activity.updated_at = protocol::unix_now_ms();
        record = std::move(activity);
    }
    send_activity_event(context.outbound, context.node_id, std::move(operation_id), std::move(record));
}

void clear_staging_progress(const router::ModuleContext& context) {
    send_activity_event(context.outbound, context.node_id, std::nullopt, std::nullopt);
}

}  // namespace tamber_worker::transfer
