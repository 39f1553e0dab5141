// Executing the controller's immutable per-file source plan for one model
// revision: the plan is checked before anything touches the disk or the
// network, the files still missing from the destination snapshot are fetched
// three at a time into a staging directory (hub/.staging-tmp/<repo dir>/<rev>,
// kept between attempts so partial files resume), disk space for them is
// reserved up front, progress goes to one `StagingActivity`, and the fetched
// files are published into the hub layout with refs/main written last.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "node/manifest.hpp"
#include "protocol/source_plan.hpp"
#include "router/module.hpp"
#include "transfer/context.hpp"
#include "transfer/errors.hpp"
#include "transfer/http_client.hpp"
#include "util/bandwidth_limiter.hpp"

namespace tamber_worker::cache {
class StagingArea;
}  // namespace tamber_worker::cache

namespace tamber_worker::transfer {

class StageAdmission;

inline constexpr std::string_view kPlanFilePathLabel = "source plan file path";
// Files fetched at once.
inline constexpr std::size_t kPlanFilesInFlight = 3;

// What one execution is given.
struct SourcePlanRequest {
    // The controller session: node id, queue, blocking pool.
    std::shared_ptr<const router::ModuleContext> context;
    // The repository id ("hfRepo").
    std::string repo_id;
    // The model's exact revision; the plan needs one.
    std::optional<std::string> revision;
    protocol::ModelSourcePlan plan;
    // The destination's hub directory and the repository directory in it.
    std::filesystem::path hub_dir;
    std::filesystem::path repo_dir;
    // The staging area of the destination's cache root, held since the root
    // was opened and judged: the files are staged and published through it,
    // never through the root's name again. None: the area of the root above
    // `hub_dir`, judged from `/` when the execution begins.
    std::shared_ptr<const cache::StagingArea> area;
    // The node's shared origin, only when it holds a snapshot of the
    // repository, with that snapshot's revision.
    std::optional<node::SharedOrigin> origin;
    std::optional<std::string> origin_revision;
    std::optional<std::string> hf_token;
    std::optional<std::string> operation_id;
    // The stage operation's pacer, connection slots, added sources and
    // admission gate; all optional (a recipe launch has none).
    std::shared_ptr<util::BandwidthLimiter> limiter;
    std::shared_ptr<ConnectionBudget> connection_budget;
    std::shared_ptr<FetchContext::ExtraSources> extra_sources;
    std::shared_ptr<StageAdmission> stage;
    HttpClientSettings client_settings;
    // Receives the digest of every file that passed its check; optional.
    std::shared_ptr<VerifiedContents> verified;
};

// The plan's own checks, in order, the first failure as `Invalid`.
[[nodiscard]] std::expected<void, FetchError> check_source_plan(const protocol::ModelSourcePlan& plan,
                                                                const std::optional<std::string>& revision);

// Blocking. The length of repo_dir/snapshots/revision/rel_path when it is a
// regular file of the worker's own repository (read through its handle,
// links followed only inside it); none otherwise, also when another user's
// entry or a link holds the repository's name.
[[nodiscard]] std::optional<std::uint64_t> planned_file_present_size(const std::filesystem::path& repo_dir,
                                                                     std::string_view revision,
                                                                     std::string_view rel_path);

// Blocking. The planned files, in plan order, not present in the snapshot with their planned size.
[[nodiscard]] std::vector<protocol::ModelSourcePlanFile> missing_planned_files(
    const std::vector<protocol::ModelSourcePlanFile>& files, const std::filesystem::path& repo_dir,
    std::string_view revision);

// hub/.staging-tmp/<repo dir name>/<revision>
[[nodiscard]] std::filesystem::path plan_staging_dir(const std::filesystem::path& hub_dir, std::string_view repo_id,
                                                     std::string_view revision);

// Runs the plan; on success the snapshot holds every planned file and
// refs/main names the revision. Returns the source kind that delivered the
// most bytes ("origin", "peer" or "upstream"; ties and nothing fetched give
// "upstream" first, then "origin").
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, FetchError>> execute_source_plan(
    SourcePlanRequest request);

// The failure category of a plan failure, if any.
[[nodiscard]] std::optional<router::FailureCategory> plan_failure_category(const FetchError& error);

// The staging command's failure: "Model "{repo}" immutable source plan failed: {error}" with its category.
[[nodiscard]] router::CommandError plan_failure(std::string_view repo_id, const FetchError& error);

}  // namespace tamber_worker::transfer
