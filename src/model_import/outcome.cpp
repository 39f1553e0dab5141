/*
 * Builds the final report of an import and compares what already lies at a repository's
 * destination with the plan. The destination check opens the repository beneath a held hub
 * descriptor and then tests marker, snapshot, revision and size in that order, stopping at the
 * first mismatch. A mismatch is a conflict state with a reason for the operator, while an
 * unreadable repository folder or tree is an error, so callers must handle both.
 */
#include "model_import/outcome.hpp"

#include <cerrno>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "cache/hub_layout.hpp"
#include "cache/ownership_marker.hpp"
#include "cache/private_metadata.hpp"
#include "cache/repository.hpp"
#include "cache/source_tree.hpp"
#include "cache/tree_removal.hpp"
#include "model_import/fs_walk.hpp"
#include "model_import/plan.hpp"
#include "cache/weights_manifest.hpp"

namespace tamber_worker::model_import {

namespace {

std::string_view status_text(ImportStatus status) {
    switch (status) {
    case ImportStatus::Completed: return "completed";
    case ImportStatus::Partial: return "partial";
    case ImportStatus::Failed: return "failed";
    }
    return "failed";
}

}  // namespace

ImportOutcome ImportOutcome::make(std::string operation_id, std::vector<PublishedRepository> published,
                                  std::vector<FailedRepository> failed) {
    ImportOutcome outcome;
    outcome.operation_id = std::move(operation_id);
    // The failed list is tested first, so two empty lists give Completed. With two published and
    // one failed the status is Partial, and with none published and one failed it is Failed.
    outcome.status = failed.empty()      ? ImportStatus::Completed
                     : published.empty() ? ImportStatus::Failed
                                         : ImportStatus::Partial;
    std::vector<std::string> items;
    for (const PublishedRepository& entry : published) {
        // The already-present case is tested first, so an entry with both flags set is reported as
        // present and not as a copy.
        items.push_back(fmt::format("{}@{} \u2014 {}", entry.hf_repo, entry.revision,
                                    entry.already_present ? "already present"
                                    : entry.copied_instead
                                        ? "published as a copy (the source can be changed by another user)"
                                        : "published"));
    }
    for (const FailedRepository& entry : failed) {
        items.push_back(fmt::format("{} \u2014 failed: {}", entry.hf_repo, entry.reason));
    }
    outcome.summary = fmt::format("{}", fmt::join(items, "; "));
    // The lists are moved only now, because the status and the summary above are still read from
    // them.
    outcome.published = std::move(published);
    outcome.failed = std::move(failed);
    return outcome;
}

json::Value ImportOutcome::to_value() const {
    json::Value published_values = json::Value::array();
    for (const PublishedRepository& entry : published) {
        json::Value item = json::Value::object();
        item["hfRepo"] = entry.hf_repo;
        item["revision"] = entry.revision;
        item["sizeBytes"] = entry.size_bytes;
        item["outcome"] = entry.already_present ? "already_present" : "published";
        published_values.push_back(std::move(item));
    }
    json::Value failed_values = json::Value::array();
    for (const FailedRepository& entry : failed) {
        json::Value item = json::Value::object();
        item["hfRepo"] = entry.hf_repo;
        item["reason"] = entry.reason;
        failed_values.push_back(std::move(item));
    }
    json::Value value = json::Value::object();
    value["operationId"] = operation_id;
    value["status"] = status_text(status);
    value["published"] = std::move(published_values);
    value["failed"] = std::move(failed_values);
    value["summary"] = summary;
    return value;
}

ImportResult<std::uint64_t> destination_tree_size(const fs::path& dir, unsigned depth) {
    // The first call has depth 0 and a folder exactly at the limit is still read. The bound also
    // keeps the recursion from using up the stack.
    if (depth > kMaxSourceDepth) return std::unexpected(ModelImportError::rejected("destination tree is too deep to verify"));
    auto names = list_dir_names(dir, false);
    if (!names) {
        return std::unexpected(
            ModelImportError::io(fmt::format("read import destination: {}", system_text(names.error().error))));
    }
    std::uint64_t total = 0;
    for (const std::string& name : *names) {
        auto status = entry_status(dir / name);
        if (!status) {
            return std::unexpected(
                ModelImportError::io(fmt::format("inspect import destination: {}", system_text(status.error()))));
        }
        // Stays 0 for links, sockets and other special entries. A file reached through symbolic
        // links therefore counts once, at its own place.
        std::uint64_t add = 0;
        if (S_ISREG(status->st_mode)) {
            add = static_cast<std::uint64_t>(status->st_size);
        } else if (S_ISDIR(status->st_mode)) {
            auto nested = destination_tree_size(dir / name, depth + 1);
            if (!nested) return nested;
            add = *nested;
        }
        // The builtin returns true when the sum does not fit 64 bits, so a wrapped total is never
        // compared with the plan.
        if (__builtin_add_overflow(total, add, &total)) {
            return std::unexpected(ModelImportError::rejected("destination size overflow"));
        }
    }
    return total;
}

ImportResult<DestinationState> check_import_destination(const fs::path& repo_dir, const PlannedRepository& planned,
                                                        bool is_private) {
    // An absent hub holds no repository; a link at the hub's name is refused.
    auto hub = cache::open_folder_nofollow(repo_dir.parent_path());
    if (!hub) {
        if (hub.error().error == std::errc::no_such_file_or_directory) return DestinationState{DestinationAbsent{}};
        return std::unexpected(ModelImportError::io(hub.error().display()));
    }
    return check_import_destination(hub->get(), repo_dir.parent_path(), repo_dir.filename().native(), planned,
                                    is_private);
}

ImportResult<DestinationState> check_import_destination(int hub, const fs::path& hub_path, std::string_view name,
                                                        const PlannedRepository& planned, bool is_private) {
    // Opened from the hub's descriptor: another user's entry or a link at the
    // name is never taken for the worker's copy, whatever marker lies beside it.
    auto opened = cache::Repository::open(hub, name, hub_path);
    // Three results are told apart here: an error, an empty optional for a missing repository, and
    // an open repository. Only the Unreadable kind fails the check itself. Other refusals mean
    // something occupies the name, which is a conflict.
    if (!opened) {
        if (opened.error().kind == cache::RepositoryRefusal::Kind::Unreadable) {
            return std::unexpected(ModelImportError::io(opened.error().text));
        }
        return DestinationState{
            DestinationConflict{fmt::format("{} is not owned by Tamber: {}", planned.hf_repo, opened.error().text)}};
    }
    if (!*opened) return DestinationState{DestinationAbsent{}};
    const cache::Repository& held = **opened;
    if (!held.marked()) {
        return DestinationState{DestinationConflict{fmt::format("{} is not owned by Tamber", planned.hf_repo)}};
    }
    if (!held.has_resolved_snapshot()) {
        return DestinationState{DestinationConflict{fmt::format("{} is present but incomplete", planned.hf_repo)}};
    }
    const auto revision = held.revision();
    // A repository whose revision cannot be told counts as a mismatch and is shown as "unknown".
    // The advice to choose a new slug is added for private imports only.
    if (!revision || *revision != planned.revision) {
        return DestinationState{DestinationConflict{fmt::format(
            "{} holds revision {}, expected {}{}", planned.hf_repo, revision.value_or("unknown"), planned.revision,
            is_private ? ". Choose a new slug, or delete the existing model and import it again" : "")}};
    }
    std::uint64_t size = 0;
    if (is_private) {
        // The sidecar and the files are read beneath the hub held, the
        // marker beside the folder held.
        std::optional<cache::PrivateModelMetadata> metadata;
        // A failed open, an unreadable tree or bad metadata each leave `metadata` empty, so all
        // three end in the same conflict below.
        if (auto repo = cache::SourceFolder::open_repository_at(hub, name, hub_path / name); repo) {
            std::map<std::string, std::uint64_t> sizes;
            if (const auto shape = cache::read_tree_shape(*repo, &sizes); shape) {
                metadata = cache::read_private_metadata(*repo, *shape, sizes, planned.hf_repo, planned.revision);
            }
        }
        if (!metadata) {
            return DestinationState{
                DestinationConflict{fmt::format("{} has absent or incoherent private metadata", planned.hf_repo)}};
        }
        // The sidecar's manifest is not enough by itself: its paths must pass, it must be
        // consistent, and it must equal the manifest vouched for this very snapshot. Its total is
        // used as the size only after that, without measuring the files.
        const auto vouched = cache::vouched_manifest(held, "snapshots/" + planned.revision);
        if (!cache::check_manifest_paths(metadata->manifest) || !metadata->manifest.is_consistent() || !vouched ||
            !(*vouched == metadata->manifest)) {
            return DestinationState{
                DestinationConflict{fmt::format("{} has no current manifest verification proof", planned.hf_repo)}};
        }
        size = metadata->manifest.total_size;
    } else {
        auto measured = destination_tree_size(held.held_path());
        if (!measured) return std::unexpected(std::move(measured.error()));
        size = *measured;
    }
    // The size must match exactly. With 1000 bytes planned, 999 found is a conflict and not a copy
    // to be completed.
    if (size == planned.size_bytes) return DestinationState{DestinationPresent{size}};
    return DestinationState{DestinationConflict{
        fmt::format("{} has an unexpected volume: {} bytes, expected {}", planned.hf_repo, size, planned.size_bytes)}};
}

}  // namespace tamber_worker::model_import
