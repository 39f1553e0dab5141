// The import engine: carries out one accepted cmd:import_model_folder from
// its preflight (the folder probed again and compared with what the
// controller saw) through the per-repository target locks, staging and
// publication, to the result that lists what was published and what failed;
// and the task that runs it, stores its outcome and clears its activity.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "model_import/import_error.hpp"
#include "model_import/operation.hpp"
#include "model_import/outcome.hpp"
#include "model_import/plan.hpp"
#include "node/manifest.hpp"

namespace tamber_worker::model_import {

namespace fs = std::filesystem;

// Imports the selected units of one planned repository into the primary hub
// cache the operation holds (target lock, staging, publication); the
// repository's result.
[[nodiscard]] boost::asio::awaitable<ImportResult<PublishedRepository>> import_selected_units(
    std::shared_ptr<ImportOperation> operation, RepositoryPlan plan,
    std::set<std::string> selected);

[[nodiscard]] boost::asio::awaitable<ImportResult<ImportOutcome>> run_model_import(
    std::shared_ptr<ImportOperation> operation);

// The spawned task of one operation: runs the engine, clears the operation's
// activity, takes the operation out of the registry and then stores the
// outcome (also when the task fails or is destroyed before it ends).
[[nodiscard]] boost::asio::awaitable<void> run_import_operation(std::shared_ptr<ImportOperation> operation,
                                                                std::shared_ptr<ImportOperations> registry);

// One "worker:activity" with no activity for the operation.
void send_import_activity(const router::ModuleContext& context, const std::string& operation_id);

// A repository of a repeated move: already moved (gone from the source), or
// still to import with its fresh plan.
struct ReconciledRepository {
    protocol::ProbeRepository expected;
    std::optional<RepositoryPlan> plan;  // none: already moved
};

// Blocking: checks what is left of a move source against the probe the
// controller kept, and the primary judged at the import's start.
[[nodiscard]] ImportResult<std::vector<ReconciledRepository>> reconcile_move_source_task(
    const ImportOperation& operation);

}  // namespace tamber_worker::model_import
