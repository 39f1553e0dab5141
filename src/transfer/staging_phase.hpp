// One-shot "worker:activity" records for the phases of a staging that are no
// file transfers (publishing to the shared cache, pulling an image,
// launching), and the record that clears a node's staging activity.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tamber_worker::router {
struct ModuleContext;
}

namespace tamber_worker::transfer {

// Sends one record at once: the phase "staging_model" is a "model" record
// named after `repo_id`, "pulling_image" an "image" record named after
// `image_ref`; any other phase sends no record (a null activity). The record
// carries `detail` and no counters. Dropped, never waited for, when the
// outbound queue is full.
void report_staging_progress(const router::ModuleContext& context, std::string_view phase,
                             std::optional<std::string> detail, std::string_view repo_id, std::string_view image_ref,
                             std::optional<std::string> operation_id);

// An event without an activity record and without an operation id.
void clear_staging_progress(const router::ModuleContext& context);

}  // namespace tamber_worker::transfer
