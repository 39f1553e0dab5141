#include "transfer/stage_model.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>
#include <set>
#include <utility>
#include <variant>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "cache/cache_copy.hpp"
#include "cache/copy_support.hpp"
#include "cache/disk_reservation.hpp"
#include "cache/folder_listing.hpp"
#include "cache/hub_layout.hpp"
#include "cache/entry_owner.hpp"
#include "cache/origin_listing.hpp"
#include "cache/origin_root.hpp"
#include "cache/origin_copy.hpp"
#include "cache/ownership_marker.hpp"
#include "cache/repo_watch.hpp"
#include "cache/repository.hpp"
#include "cache/source_tree.hpp"
#include "cache/primary_cache.hpp"
#include "cache/staging_area.hpp"
#include "cache/tree_removal.hpp"
#include "node/path_trust.hpp"
#include "util/log.hpp"
#include "transfer/activity_progress.hpp"
#include "transfer/staged_verification.hpp"
#include "transfer/staging_activity.hpp"
#include "cache/weights_manifest.hpp"
#include "transfer/weights_verification.hpp"
#include "util/blocking.hpp"
#include "util/saturating.hpp"
#include "util/white_space.hpp"

namespace tamber_worker::transfer {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using router::CommandError;

const log::Target stage_model_logger{"tamber_worker::transfer::stage_model"};

constexpr router::FailureCategory kIntegrityCategory = 8;
constexpr router::FailureCategory kSourceCategory = 9;
constexpr router::FailureCategory kStorageCategory = 10;
constexpr router::FailureCategory kAbnormalCategory = 0;

using Staged = std::expected<StagedModelRoot, CommandError>;

// A repository under the destination's name is replaced only when it is the
// worker's own: whether the name was free when the staging began says nothing
// about what another user renamed in since.
constexpr cache::ReplacePolicy kReplacePolicy = cache::ReplacePolicy::OwnedOnly;

std::string lowered_revision(std::string_view text) {
    std::string lowered(util::trim_white_space(text));
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lowered;
}

bool same_revision(const std::optional<std::string>& held, const std::string& wanted) {
    return held && lowered_revision(*held) == lowered_revision(wanted);
}

CommandError with_category(std::string text, std::optional<router::FailureCategory> category) {
    if (category) return CommandError::categorized(std::move(text), *category);
    return CommandError::message(std::move(text));
}

std::optional<router::FailureCategory> weights_category(const cache::WeightsError& error) {
    switch (error.kind) {
        case cache::WeightsError::Kind::Mismatch: return kIntegrityCategory;
        case cache::WeightsError::Kind::Io:
        case cache::WeightsError::Kind::MarkerPath: return kStorageCategory;
        case cache::WeightsError::Kind::TaskPanicked: return kAbnormalCategory;
        default: return std::nullopt;
    }
}

std::optional<router::FailureCategory> link_category(const CopyError& error) {
    switch (error.kind) {
        case CopyError::Kind::Message:
        case CopyError::Kind::Io:
        case CopyError::Kind::Context: return kStorageCategory;
        case CopyError::Kind::Panicked: return kAbnormalCategory;
        default: return std::nullopt;
    }
}

CommandError reservation_failure(const cache::DiskReservationError& error) {
    return CommandError::categorized(error.display(), error.kind == cache::DiskReservationError::Kind::RegistryUnavailable
                                                          ? kAbnormalCategory
                                                          : kStorageCategory);
}

// Whether the folder held as `folder` can be listed, opened again through
// its descriptor: the very folder, whatever its name holds by now.
bool directory_readable(int folder) {
    const int again = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (again < 0) return false;
    DIR* dir = ::fdopendir(again);
    if (dir == nullptr) {
        ::close(again);
        return false;
    }
    ::closedir(dir);
    return true;
}

// Removes a copy that failed its check. Snapshots of other revisions (which
// a running engine may use) stay with the blobs: only the failed revision's
// snapshot goes then, refs/main is pointed at one that is left, and the next
// copy replaces the rest. Every step works on the repository held.
std::expected<void, std::string> remove_failed_copy(const cache::Repository& repo) {
    const auto revision = repo.revision();
    const std::vector<std::string> snapshots = repo.snapshot_names();
    const bool others =
        revision && std::ranges::any_of(snapshots, [&revision](const std::string& name) { return name != *revision; });
    if (!others) {
        auto removed = repo.remove();
        if (!removed) return std::unexpected(removed.error().display());
        return {};
    }
    if (auto removed = repo.remove_snapshot(*revision); !removed) return std::unexpected(removed.error().display());
    if (auto repaired = repo.repair_main_ref(); !repaired) {
        return std::unexpected(fmt::format("repair refs/main: {}", repaired.error().message()));
    }
    return {};
}

// Everything `stage_model` derives before it obtains the model.
struct Plan {
    StageModelRequest request;
    const router::ModuleContext* context = nullptr;
    node::CacheRoots roots;
    std::string repo_id;
    fs::path root;
    std::optional<double> budget_gb;
    fs::path hub;
    fs::path repo_dir;
    // The destination's root as its check opened it, held: every step
    // after the check reaches the root through this descriptor (`root_at`,
    // `hub_at`, `repo_at` lie below it), never by its name again.
    std::shared_ptr<const node::JudgedFolder> held_root;
    // The staging area of the destination's root, held once the hub is made:
    // the steps that stage into the root go through it.
    std::shared_ptr<cache::StagingArea> area;
    fs::path root_at;
    fs::path hub_at;
    fs::path repo_at;
    StagedModelRoot result;
    std::optional<std::string> exact;
    std::optional<fs::path> referenced;
    // The repository that lay under the destination's name when the staging
    // began (none: the name was free). A copy under the name afterwards that
    // is another folder is the one this staging published.
    std::optional<cache::EntryIdentity> found_at_start;
    std::optional<cache::OriginSnapshot> on_origin;
    // Why the shared origin could not be listed (a refused link, an
    // unreachable server); told to the controller if the model is then absent.
    std::optional<std::string> origin_listing_error;
    // Digests of the files the source plan wrote, for the check that follows.
    std::shared_ptr<VerifiedContents> verified = std::make_shared<VerifiedContents>();

    [[nodiscard]] asio::thread_pool& blocking() const { return context->blocking.get(); }
    [[nodiscard]] bool primary() const { return !request.shared_target; }
};

// `at` (below the held root's `root_at`) as the operator knows it: below the
// configured root.
fs::path shown(const Plan& plan, const fs::path& at) {
    if (!plan.held_root) return at;
    const fs::path relative = at.lexically_relative(plan.root_at);
    if (relative.empty() || *relative.begin() == "..") return at;
    return relative == "." ? plan.root : plan.root / relative;
}

CommandError reservation_failure(const Plan& plan, cache::DiskReservationError error) {
    error.path = shown(plan, error.path);
    return reservation_failure(error);
}

// The digest kind a plan entry names.
DigestAlgorithm algorithm_of(const protocol::ModelFileIntegrity& integrity) {
    return std::holds_alternative<protocol::ModelFileIntegrity::Sha256>(integrity.digest) ? DigestAlgorithm::Sha256
                                                                                        : DigestAlgorithm::GitBlobSha1;
}

// Blocking. Hashes every planned file against the plan's digest: the check of
// a copy that has no weights manifest to be verified against. A file this
// staging has just hashed while writing it, unchanged since, is not read again.
std::expected<void, cache::WeightsError> check_planned_digests(const fs::path& repo_dir, const std::string& revision,
                                                        const protocol::ModelSourcePlan& plan,
                                                        const std::shared_ptr<StageAdmission>& stage,
                                                        const VerifiedContents& known) {
    std::optional<StageLease> lease;
    if (stage) {
        auto admitted = admit_transfer(stage);
        if (!admitted) return std::unexpected(cache::WeightsError{cache::WeightsError::Kind::Refused, std::move(admitted.error()), {}});
        lease.emplace(std::move(*admitted));
    }
    // Read through the worker's own repository folder, held: another user's
    // entry at the name is refused, not hashed as the model.
    auto opened = cache::Repository::open_dir(repo_dir);
    if (!opened) return std::unexpected(cache::repository_refused(opened.error()));
    const fs::path snapshot = (*opened ? (*opened)->held_path() : repo_dir) / "snapshots" / revision;
    for (const protocol::ModelSourcePlanFile& file : plan.files) {
        auto path = cache::join_manifest_path(snapshot, file.rel_path);
        if (!path) return std::unexpected(std::move(path.error()));
        if (stage && stage->cancelled()) {
            return std::unexpected(cache::WeightsError{cache::WeightsError::Kind::Cancelled, std::string(kCancelledByOperator), {}});
        }
        const auto digest = known.digest_if_unchanged(file.rel_path, algorithm_of(file.integrity), *path);
        if (digest && digests_equal(*digest, integrity_digest(file.integrity))) continue;
        auto checked = hash_staged_file(*path, file.integrity, file.size_bytes, file.rel_path);
        if (!checked) {
            const bool cancelled = checked.error().kind == FetchError::Kind::Cancelled;
            return std::unexpected(cache::WeightsError{cancelled ? cache::WeightsError::Kind::Cancelled : cache::WeightsError::Kind::Mismatch,
                                                fmt::format("{}: {}", file.rel_path, checked.error().display()),
                                                {}});
        }
    }
    return {};
}

// The model's check: against its weights manifest; a model without one but
// with a source plan against the plan's digests.
asio::awaitable<std::expected<void, cache::WeightsError>> verify_copy(const Plan& plan, bool force) {
    const StageModelRequest& request = plan.request;
    if (!request.model.manifest && request.source_plan && plan.exact) {
        const fs::path& repo_dir = plan.repo_at;
        const std::string& revision = *plan.exact;
        const protocol::ModelSourcePlan& source_plan = *request.source_plan;
        const std::shared_ptr<StageAdmission>& stage = request.stage;
        const VerifiedContents& known = *plan.verified;
        auto check = [&repo_dir, &revision, &source_plan, &stage, &known] {
            return check_planned_digests(repo_dir, revision, source_plan, stage, known);
        };
        co_return co_await util::run_blocking(plan.blocking(), check);
    }
    // Named: g++ 12 destroys a braced temporary of a co_await expression twice.
    ModelWeights weights{plan.repo_id, request.model.manifest};
    co_return co_await verify_model_weights(*plan.context, std::move(weights), plan.repo_at, request.operation_id,
                                            request.stage, force, plan.verified);
}

// Blocking. The repository under the destination's name, held and judged:
// none when the name is free; another user's entry, a link or a file there is
// refused with a text naming it (and its owner), never used or changed.
// A hub that cannot be opened holds no repository: making it says why.
std::expected<std::optional<cache::Repository>, CommandError> open_destination(const Plan& plan) {
    const auto hub = cache::open_folder_nofollow(plan.hub_at);
    if (!hub) return std::nullopt;
    auto opened = cache::Repository::open(hub->get(), plan.repo_dir.filename().native(), plan.hub);
    if (!opened) {
        return std::unexpected(CommandError::categorized(
            fmt::format("Model \"{}\" cannot be staged: {}", plan.repo_id, opened.error().text), kStorageCategory));
    }
    return std::move(*opened);
}

// Whether the destination already holds the model: a value means the call
// is over (the verified local copy, or a failure); none goes on to a transfer.
asio::awaitable<std::optional<Staged>> reuse_local_copy(Plan& plan) {
    const StageModelRequest& request = plan.request;
    const Plan& looked_at = plan;
    auto open = [&looked_at] { return open_destination(looked_at); };
    auto opened = co_await util::run_blocking(plan.blocking(), open);
    if (!opened) co_return Staged(std::unexpected(std::move(opened.error())));
    if (!*opened) co_return std::nullopt;
    const cache::Repository& local = **opened;
    plan.found_at_start = local.identity();

    const fs::path& repo_dir = plan.repo_at;
    bool complete = true;
    if (request.source_plan) {
        complete = false;
        if (plan.exact) {
            const auto& files = request.source_plan->files;
            const std::string& revision = *plan.exact;
            auto all_present = [&files, &repo_dir, &revision] {
                for (const auto& file : files) {
                    if (planned_file_present_size(repo_dir, revision, file.rel_path) != file.size_bytes) return false;
                }
                return true;
            };
            complete = co_await util::run_blocking(plan.blocking(), all_present);
        }
    }
    const std::optional<std::string>& exact = plan.exact;
    auto resolves = [&local, &exact] {
        if (!local.has_resolved_snapshot()) return false;
        // A copy of another revision is never served for an exact request.
        return !exact || same_revision(local.revision(), *exact);
    };
    if (!complete || !co_await util::run_blocking(plan.blocking(), resolves)) co_return std::nullopt;

    auto verified = co_await verify_copy(plan, false);
    if (verified) {
        local.touch();
        co_return Staged(plan.result);
    }
    const cache::WeightsError& failure = verified.error();
    const bool replaceable = (plan.primary() && plan.roots.shared_origin) || plan.referenced || request.source_plan;
    auto owned = [&local] { return local.marked(); };
    if (replaceable && co_await util::run_blocking(plan.blocking(), owned)) {
        stage_model_logger.warn(fmt::format("local copy of \"{}\" failed manifest verification ({}) — re-staging from a "
                                "referenced cache or the shared origin",
                                plan.repo_id, failure.display()));
        auto remove = [&repo_dir, &local] {
            cache::remove_verification_marker(repo_dir);
            return remove_failed_copy(local);
        };
        if (auto removed = co_await util::run_blocking(plan.blocking(), remove); !removed) {
            co_return Staged(std::unexpected(CommandError::message(
                fmt::format("Model \"{}\" failed manifest verification ({}) and its local copy could not be removed: {}",
                            plan.repo_id, failure.display(), removed.error()))));
        }
        // Removed whole: whatever lies under the name later is another folder,
        // even should it get the same inode.
        if (!local.still_named()) plan.found_at_start.reset();
        co_return std::nullopt;
    }
    co_return Staged(std::unexpected(with_category(
        fmt::format("Model \"{}\" failed manifest verification: {}", plan.repo_id, failure.display()),
        weights_category(failure))));
}

// Linking a referenced copy; the marker source "extra".
asio::awaitable<std::expected<void, CommandError>> link_referenced_copy(const Plan& plan) {
    const StageModelRequest& request = plan.request;
    report_staging_progress(*plan.context, "staging_model", std::string(cache::kLinkDetail), plan.repo_id, "",
                            request.operation_id);
    const fs::path source = *plan.referenced;
    auto measure = [&source] { return cache::repository_bytes(source); };
    const auto measured = co_await util::run_blocking(plan.blocking(), measure);
    if (!measured) co_return std::unexpected(with_category(measured.error().display(), link_category(measured.error())));
    const std::uint64_t size = *measured;
    auto reservation = cache::DiskReservation::reserve(plan.hub_at, size);
    if (!reservation) co_return std::unexpected(reservation_failure(plan, reservation.error()));

    cache::LinkContext link{.source = source,
                            .destination = plan.repo_dir,
                            .expected_bytes = size,
                            .policy = kReplacePolicy,
                            .area = plan.area};
    if (request.operation_id) {
        link.progress = [progress = ActivityProgress::new_model(*plan.context, *request.operation_id, plan.repo_id)](
                            std::string_view detail, std::uint64_t bytes, std::uint64_t expected) {
            progress.advance(detail, bytes, expected);
        };
    }
    if (const std::shared_ptr<StageAdmission> stage = request.stage) {
        auto admitted = admit_transfer(stage);
        if (!admitted) co_return std::unexpected(CommandError::message(std::move(admitted.error())));
        link.lease.hold = std::make_shared<StageLease>(std::move(*admitted));
        link.cancelled = [stage] { return stage->cancelled(); };
    }
    auto job = [link = std::move(link)]() mutable -> std::expected<void, CopyError> {
        try {
            return cache::link_from_referenced_cache_task(std::move(link));
        } catch (const std::exception& failure) {
            return std::unexpected(CopyError{CopyError::Kind::Panicked, failure.what(), {}});
        }
    };
    auto linked = co_await util::run_blocking(plan.blocking(), std::move(job));
    if (!linked) co_return std::unexpected(with_category(linked.error().display(), link_category(linked.error())));
    co_return std::expected<void, CommandError>{};
}

// Why the origin's copy `listed` cannot be verified file by file against
// `manifest`: none, or a file the manifest does not name; none when every
// file is named.
std::optional<std::string> unverified_origin_file(const cache::OriginSnapshot& listed,
                                                  const std::optional<protocol::WeightsManifest>& manifest) {
    if (!manifest) return std::string("no weights manifest verifies its files");
    std::set<std::string_view> named;
    for (const auto& file : manifest->files) named.insert(file.path);
    for (const auto& [path, size] : listed.files) {
        if (!named.contains(path)) return fmt::format("the weights manifest does not verify its file {}", path);
    }
    return std::nullopt;
}

// Copying the whole repository from the shared origin; the marker source "copy".
asio::awaitable<std::expected<void, CommandError>> copy_from_shared_origin(const Plan& plan) {
    const StageModelRequest& request = plan.request;
    report_staging_progress(*plan.context, "staging_model", std::string(kCopyingFromSharedCacheDetail), plan.repo_id,
                            "", request.operation_id);
    auto reservation = cache::DiskReservation::reserve(plan.hub_at, plan.on_origin->total_bytes);
    if (!reservation) co_return std::unexpected(reservation_failure(plan, reservation.error()));

    const auto activity = StagingActivity::single_stream(
        StagingActivity::settings_for(*plan.context, plan.repo_id, request.operation_id, request.stage),
        plan.on_origin->total_bytes);
    cache::OriginCopyRequest copy{
        .repo_id = plan.repo_id,
        .repo_dir = plan.repo_dir,
        .area = plan.area,
        .origin = *plan.roots.shared_origin,
        .progress = [activity](ProgressUpdate kind, std::uint64_t bytes) {
            activity->add_bytes("", kSharedSourceLabel, kind, bytes);
        },
        .limiter = request.limiter,
        .policy = kReplacePolicy,
        .blocking = &plan.blocking(),
    };
    if (const std::shared_ptr<StageAdmission> stage = request.stage) copy.cancelled = [stage] { return stage->cancelled(); };
    auto copied = co_await cache::copy_repository_from_origin(std::move(copy));
    if (!copied) co_return std::unexpected(copied.error().to_failure());
    activity->source_chosen("", kSharedSourceLabel);
    co_return std::expected<void, CommandError>{};
}

asio::awaitable<std::expected<std::string, CommandError>> execute_plan(const Plan& plan,
                                                                       const StageModelServices& services) {
    const StageModelRequest& request = plan.request;
    // A plan of upstream URLs alone fetches nothing over the LAN.
    const bool from_lan = std::ranges::any_of(request.source_plan->files, [](const protocol::ModelSourcePlanFile& file) {
        return std::ranges::any_of(file.sources, [](const protocol::ModelSourceRef& source) {
            return !std::holds_alternative<protocol::ModelSourceRef::Upstream>(source.place);
        });
    });
    report_staging_progress(*plan.context, "staging_model",
                            std::string(from_lan ? "transferring from LAN sources" : "transferring from upstream"),
                            plan.repo_id, "", request.operation_id);
    SourcePlanRequest run{
        .context = request.context,
        .repo_id = plan.repo_id,
        .revision = plan.exact,
        .plan = *request.source_plan,
        .hub_dir = plan.hub,
        .repo_dir = plan.repo_dir,
        .area = plan.area,
        .hf_token = request.hf_token,
        .operation_id = request.operation_id,
        .limiter = request.limiter,
        .connection_budget = request.connection_budget,
        .extra_sources = request.extra_sources,
        .stage = request.stage,
        .verified = plan.verified,
    };
    if (plan.on_origin) {
        run.origin = plan.roots.shared_origin;
        run.origin_revision = plan.on_origin->revision;
    }
    auto executed = co_await services.execute_plan(std::move(run));
    if (!executed) co_return std::unexpected(plan_failure(plan.repo_id, executed.error()));
    co_return std::move(*executed);
}

// Appended to an "absent from the shared origin" refusal: the origin may hold
// the model and have been refused (a link leading out, a tree too deep).
std::string listing_failure(const Plan& plan) {
    if (!plan.origin_listing_error) return {};
    return fmt::format(" (the shared origin could not be listed: {})", *plan.origin_listing_error);
}

// The first way of obtaining the model that applies; gives the marker source.
asio::awaitable<std::expected<std::string, CommandError>> obtain_model(const Plan& plan,
                                                                       const StageModelServices& services) {
    const StageModelRequest& request = plan.request;
    const protocol::ModelRef& model = request.model;
    using Obtained = std::expected<std::string, CommandError>;
    if (plan.referenced) {
        auto linked = co_await link_referenced_copy(plan);
        if (!linked) co_return std::unexpected(std::move(linked.error()));
        co_return Obtained("extra");
    }
    if (request.source_plan) co_return co_await execute_plan(plan, services);
    // The origin holds the model in a shape that may not be staged: say so,
    // rather than that it is missing.
    if (plan.origin_listing_error && cache::origin_snapshot_refused(*plan.origin_listing_error)) {
        co_return std::unexpected(CommandError::message(fmt::format("Model \"{}\" cannot be staged from the shared origin: {}",
                                                                    plan.repo_id, *plan.origin_listing_error)));
    }

    auto from_origin = [&]() -> asio::awaitable<Obtained> {
        // A copy at another revision must not stand in for the one requested.
        if (plan.exact && !same_revision(plan.on_origin->revision, *plan.exact)) {
            co_return std::unexpected(CommandError::categorized(
                fmt::format("Model \"{}\" is on the shared origin at revision {}, not at the requested revision {}",
                            plan.repo_id, plan.on_origin->revision, *plan.exact),
                kSourceCategory));
        }
        // Another user's repository may hold anything under its names: staged
        // only when the weights manifest names every file, so that every file
        // is verified once copied.
        if (!plan.on_origin->workers) {
            if (auto unverified = unverified_origin_file(*plan.on_origin, model.manifest)) {
                // Where the origin gives the worker's own files that owner, it
                // cannot tell the worker's copy from another's.
                const std::string whose =
                    plan.on_origin->squashed
                        ? fmt::format("belongs to {}, the user the origin gives this worker's own files (it squashes "
                                      "root), which other users and hosts write as too",
                                      cache::owner_text(plan.on_origin->owner))
                        : fmt::format("belongs to {}, not to this worker", cache::owner_text(plan.on_origin->owner));
                co_return std::unexpected(CommandError::message(
                    fmt::format("Model \"{}\" cannot be staged from the shared origin: its repository there {}, and {}",
                                plan.repo_id, whose, *unverified)));
            }
        }
        auto copied = co_await copy_from_shared_origin(plan);
        if (!copied) co_return std::unexpected(std::move(copied.error()));
        co_return Obtained("copy");
    };
    if (model.downloadable) {
        if (request.direct_download) {
            co_return std::unexpected(CommandError::message(
                fmt::format("Model \"{}\" requires an immutable controller source plan", plan.repo_id)));
        }
        if (plan.on_origin) co_return co_await from_origin();
        if (plan.roots.shared_origin) {
            co_return std::unexpected(CommandError::message(
                fmt::format("Model \"{}\" is absent from the shared origin and no immutable source plan was supplied{}",
                            plan.repo_id, listing_failure(plan))));
        }
        co_return std::unexpected(CommandError::message(
            fmt::format("Model \"{}\" requires an immutable controller source plan", plan.repo_id)));
    }
    if (plan.on_origin) co_return co_await from_origin();
    co_return std::unexpected(CommandError::message(fmt::format(
        "Model \"{}\" (source {}) cannot be downloaded by this worker and is absent from the shared origin cache. "
        "Stage it on the controller (Models → Import / Download) so the shared cache holds it, then relaunch.{}",
        plan.repo_id, model.source, listing_failure(plan))));
}

// What the model is expected to occupy, for making room (only under a budget).
std::uint64_t needed_bytes(const Plan& plan) {
    if (!plan.budget_gb || *plan.budget_gb <= 0) return 0;
    // A copy refused by its walk is refused again, by name, when it is made.
    if (plan.referenced) return cache::repository_bytes(*plan.referenced).value_or(0);
    if (plan.on_origin) return plan.on_origin->total_bytes;
    const protocol::ModelRef& model = plan.request.model;
    if (model.manifest) return model.manifest->total_size;
    if (model.downloadable && plan.request.source_plan && !plan.request.source_plan->files.empty()) {
        std::uint64_t total = 0;
        for (const auto& file : plan.request.source_plan->files) total = util::saturating_add(total, file.size_bytes);
        return total;
    }
    return 0;
}

asio::awaitable<Staged> run_stage_model(Plan& plan, const StageModelServices& services) {
    const StageModelRequest& request = plan.request;
    const router::ModuleContext& context = *plan.context;

    // The roots, the destination and its checks.
    const fs::path manifest_path = context.manifest_path;
    auto load_roots = [&manifest_path] { return cache::load_cache_roots(manifest_path); };
    plan.roots = co_await util::run_blocking(plan.blocking(), load_roots);
    if (request.shared_target) {
        const auto* mounted =
            plan.roots.shared_origin ? std::get_if<node::SharedOrigin::Path>(&plan.roots.shared_origin->origin) : nullptr;
        if (mounted == nullptr) {
            co_return std::unexpected(
                CommandError::message("Shared downloads require a writable mounted-path origin on this node"));
        }
        plan.root = mounted->host_path;
        // The shared origin's root passes the path check before anything is
        // staged into it: a link or a folder another user may change on the
        // way is refused, never written through.
        // Held from here on: nothing reopens the origin by its name.
        const fs::path origin_root = plan.root;
        auto judge = [&origin_root] { return node::open_judged_folder(origin_root, node::MakeMissing::No); };
        auto judged = co_await util::run_blocking(plan.blocking(), judge);
        if (!judged && judged.error().unusable) {
            // Missing or not a folder.
            co_return std::unexpected(CommandError::message(
                fmt::format("Models destination \"{}\" is not readable by the worker.", origin_root.string())));
        }
        if (!judged) {
            co_return std::unexpected(CommandError::message(
                fmt::format("Model \"{}\" cannot be staged into the shared origin \"{}\": {}", plan.repo_id,
                            origin_root.string(), judged.error().text())));
        }
        // Its hub as the primary's: one others may rename entries in is
        // never written (a missing one is made beneath the root held).
        const node::JudgedFolder& judged_root = *judged;
        auto judge_hub = [&judged_root] { return cache::judge_origin_hub_to_write(judged_root, node::MakeMissing::No); };
        if (auto hub = co_await util::run_blocking(plan.blocking(), judge_hub); !hub) {
            co_return std::unexpected(CommandError::message(
                fmt::format("Model \"{}\" cannot be staged into the shared origin \"{}\": {}", plan.repo_id,
                            origin_root.string(), hub.error().text())));
        }
        plan.held_root = std::make_shared<const node::JudgedFolder>(std::move(*judged));
        plan.root_at = cache::copy_detail::held_path(plan.held_root->fd.get());
    } else {
        // A primary no folder could serve as is never staged into.
        if (plan.roots.primary_refusal) co_return std::unexpected(CommandError::message(*plan.roots.primary_refusal));
        // Nor into one that stands in for a cache disk the operator named.
        if (plan.roots.left_out_disk) {
            co_return std::unexpected(CommandError::message(fmt::format(
                "Model \"{}\" cannot be staged into the primary cache: {}", plan.repo_id, *plan.roots.left_out_disk)));
        }
        plan.root = plan.roots.primary.host_path;
        plan.budget_gb = plan.roots.primary.budget_gb;
        // Judged once, and held from here on as the shared origin's root is:
        // the destination, the presence check, the reservations and the
        // markers all reach it through this descriptor.
        const node::CacheRoots& roots = plan.roots;
        auto judge = [&roots] { return cache::open_primary_root(roots, cache::PrimaryMissing::Empty); };
        auto judged = co_await util::run_blocking(plan.blocking(), judge);
        if (!judged) {
            co_return std::unexpected(CommandError::message(
                fmt::format("Model \"{}\" cannot be staged into the primary cache \"{}\": {}", plan.repo_id,
                            plan.root.string(), judged.error())));
        }
        if (!*judged) {
            co_return std::unexpected(CommandError::message(
                fmt::format("Models destination \"{}\" is not readable by the worker.", plan.root.string())));
        }
        plan.held_root = std::move(*judged);
        plan.root_at = cache::copy_detail::held_path(plan.held_root->fd.get());
    }
    const fs::path& root = plan.root;
    const std::shared_ptr<const node::JudgedFolder>& held_root = plan.held_root;
    auto readable = [&held_root] { return directory_readable(held_root->fd.get()); };
    if (!co_await util::run_blocking(plan.blocking(), readable)) {
        co_return std::unexpected(CommandError::message(
            fmt::format("Models destination \"{}\" is not readable by the worker.", root.string())));
    }
    const auto& usable_bytes = services.usable_bytes;
    const fs::path& root_at = plan.root_at;
    auto measure_space = [&usable_bytes, &root_at] { return usable_bytes(root_at).value_or(0); };
    if (co_await util::run_blocking(plan.blocking(), measure_space) == 0) {
        co_return std::unexpected(
            CommandError::message(fmt::format("Models destination \"{}\" has no usable space.", root.string())));
    }
    plan.hub = cache::hub_dir(root);
    plan.repo_dir = cache::hub_repo_dir(root, plan.repo_id);
    plan.hub_at = cache::hub_dir(root_at);
    plan.repo_at = cache::hub_repo_dir(root_at, plan.repo_id);
    plan.result = StagedModelRoot{root.string(), plan.roots.primary.container_path};
    plan.exact = model_exact_revision(request.model);

    // A referenced copy, at the requested revision when one is named: a
    // read-only disk is read as a tree the worker does not own.
    const std::vector<std::string>& reference_roots = plan.roots.reference_roots;
    const std::string& repo_id = plan.repo_id;
    const std::optional<std::string>& exact = plan.exact;
    auto find_referenced = [&reference_roots, &repo_id, &exact]() -> std::optional<fs::path> {
        for (const std::string& reference : reference_roots) {
            const fs::path candidate = cache::hub_repo_dir(reference, repo_id);
            auto repo = cache::SourceFolder::open_repository(candidate);
            if (!repo) continue;
            const auto revision = cache::read_ref_revision(*repo);
            if (!revision || (exact && !same_revision(revision, *exact))) continue;
            auto snapshots = repo->folder("snapshots");
            if (!snapshots || !snapshots->folder(*revision)) continue;
            return candidate;
        }
        return std::nullopt;
    };
    plan.referenced = co_await util::run_blocking(plan.blocking(), find_referenced);

    // The local copy.
    if (auto done = co_await reuse_local_copy(plan)) co_return std::move(*done);

    // The hub, for whatever comes next: made beneath the folders judged from
    // `/` (with the root's staging area), never by its path.
    const fs::path& hub = plan.hub;
    auto create_hub = [&root, &held_root, &held_area = plan.area] {
        auto area = cache::StagingArea::of(*held_root, root);
        if (!area) return area.error().display();
        held_area = std::move(*area);
        return std::string();
    };
    if (std::string failed = co_await util::run_blocking(plan.blocking(), create_hub); !failed.empty()) {
        co_return std::unexpected(CommandError::message(fmt::format("create primary hub: {}: {}", hub.string(), failed)));
    }

    // Does the shared origin hold the model?
    if (plan.primary() && plan.roots.shared_origin) {
        auto listed = co_await services.list_origin_snapshot(*plan.roots.shared_origin, plan.repo_id, plan.blocking());
        if (listed) {
            plan.on_origin = std::move(*listed);
        } else if (cache::stopping_for_shutdown() || (plan.request.stage && plan.request.stage->cancelled())) {
            // A listing ended by the staging's cancellation or a shutdown
            // says nothing of the origin: the staging ends here, cancelled,
            // instead of going on without it.
            co_return std::unexpected(CommandError::message(
                fmt::format("Model \"{}\" staging stopped while the shared origin was listed: {}", plan.repo_id,
                            cache::kCancelledByOperator)));
        } else if (cache::origin_snapshot_refused(listed.error())) {
            // The origin holds the model and answered; its tree is refused
            // (more entries than the bound, a mount inside): the reason, not
            // an origin that could not be reached.
            stage_model_logger.warn("the shared origin's copy of the model is refused",
                                    {{"repository", plan.repo_id},
                                     {"reason", listed.error().substr(cache::kOriginSnapshotRefused.size())}});
            plan.origin_listing_error = listed.error();
        } else {
            stage_model_logger.warn("shared origin unavailable — continuing without it", {{"error", listed.error()}});
            plan.origin_listing_error = listed.error();
        }
    }

    // Room on the primary disk.
    if (plan.primary()) {
        auto in_use = co_await services.models_in_use(context);
        if (!in_use) {
            stage_model_logger.warn("runtime inventory unavailable — skipping cache eviction");
        } else {
            const Plan& estimate = plan;
            auto measure = [&estimate] { return needed_bytes(estimate); };
            const std::uint64_t needed = co_await util::run_blocking(plan.blocking(), measure);
            cache::MakeRoomRequest room{.root = plan.root,
                                        .area = plan.area,
                                        .budget_gb = plan.budget_gb,
                                        .in_use = std::move(*in_use),
                                        .needed_bytes = needed,
                                        .own_repo_id = plan.repo_id};
            co_await services.make_room(context, std::move(room));
        }
    }

    auto source = co_await obtain_model(plan, services);
    if (!source) co_return std::unexpected(std::move(source.error()));

    // The transfer must have left a resolvable snapshot of the right revision
    // under the name, in a folder of the worker's: held from here on.
    const Plan& looked_at = plan;
    auto open_published = [&looked_at] { return open_destination(looked_at); };
    auto published = co_await util::run_blocking(plan.blocking(), open_published);
    if (!published) co_return std::unexpected(std::move(published.error()));
    const std::optional<cache::Repository>& held = *published;
    auto check_result = [&held, &exact]() -> std::optional<std::string> {
        if (!held || !held->has_resolved_snapshot()) return std::string();
        const auto revision = held->revision();
        if (exact && !same_revision(revision, *exact)) return revision.value_or("unknown");
        return std::nullopt;
    };
    if (auto wrong = co_await util::run_blocking(plan.blocking(), check_result)) {
        if (wrong->empty()) {
            co_return std::unexpected(CommandError::message(
                fmt::format("Model \"{}\" staging failed: incomplete after copy/download.", plan.repo_id)));
        }
        co_return std::unexpected(CommandError::categorized(
            fmt::format("Model \"{}\" staging failed: the copy holds revision {}, not the requested revision {}",
                        plan.repo_id, *wrong, *exact),
            kSourceCategory));
    }
    const cache::Repository& staged = *held;

    // The whole model checked again, every file hashed (those this staging
    // hashed as it wrote them, and that are unchanged since, by that digest).
    if (auto verified = co_await verify_copy(plan, true); !verified) {
        // The copy goes only when this call published it (another folder than
        // the one found at the start) or the worker owns it.
        const bool published_here = plan.found_at_start != staged.identity();
        const fs::path& repo_at = plan.repo_at;
        auto remove = [&repo_at, &staged, published_here] {
            cache::remove_verification_marker(repo_at);
            if (published_here || staged.marked()) (void)remove_failed_copy(staged);
        };
        co_await util::run_blocking(plan.blocking(), remove);
        co_return std::unexpected(with_category(fmt::format("Model \"{}\" failed manifest verification after staging: {}",
                                                            plan.repo_id, verified.error().display()),
                                                weights_category(verified.error())));
    }

    // Done: marked as used and as the worker's own, the inventory refreshed.
    const std::string node_id = context.node_id;
    const std::string& marker_source = *source;
    auto complete = [&staged, &repo_id, &node_id, &marker_source] {
        staged.touch();
        const std::string record = cache::lock_record_json(repo_id, staged.revision(), node_id, marker_source);
        if (auto written = staged.write_marker(record); !written) {
            stage_model_logger.warn("could not write the ownership marker",
                                    {{"path", staged.path().string()}, {"error", written.error()}});
        }
    };
    co_await util::run_blocking(plan.blocking(), complete);
    co_await services.rescan_inventory(context, plan.roots, plan.primary());
    plan.result.inventory_rescanned = true;
    co_return Staged(plan.result);
}

}  // namespace

std::optional<std::string> model_exact_revision(const protocol::ModelRef& model) {
    if (model.revision) return model.revision;
    if (model.manifest) return model.manifest->root_sha256;
    return std::nullopt;
}

asio::awaitable<std::expected<StagedModelRoot, CommandError>> stage_model(StageModelRequest request,
                                                                          const StageModelServices& services) {
    // Held to the end, whatever the outcome: the hub watch ignores the
    // repository while it changes.
    const cache::RepoWatchGuard guard = cache::RepoWatchGuard::acquire(request.model.hf_repo);
    Plan plan;
    plan.context = request.context.get();
    plan.repo_id = request.model.hf_repo;
    plan.request = std::move(request);
    co_return co_await run_stage_model(plan, services);
}

}  // namespace tamber_worker::transfer
