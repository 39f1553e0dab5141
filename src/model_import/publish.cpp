#include "model_import/publish.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "cache/hub_layout.hpp"
#include "cache/ownership_marker.hpp"
#include "cache/plan_publish.hpp"
#include "cache/repository.hpp"
#include "cache/staging_area.hpp"
#include "cache/tree_removal.hpp"
#include "model_import/fs_walk.hpp"
#include "model_import/outcome.hpp"
#include "util/atomic_file.hpp"
#include "util/utf8.hpp"

namespace tamber_worker::model_import {

namespace {

// Whether the area's entry `entry` is a staging of the repository folder
// `name`, or its identity or records: "<name>.import-" and a key (32 hex
// digits), or a revision or content digest as earlier releases named them
// (40 or 64), then ".identity", ".sources" or nothing. The staging of a
// repository whose own name goes on with ".import-" is none of them.
bool is_import_staging_of(std::string_view entry, std::string_view name) {
    const std::string prefix = std::string(name) + ".import-";
    if (!entry.starts_with(prefix)) return false;
    std::string_view rest = entry.substr(prefix.size());
    for (const std::string_view ending : {".identity", ".sources"}) {
        if (rest.ends_with(ending)) {
            rest.remove_suffix(ending.size());
            break;
        }
    }
    const bool hex = std::ranges::all_of(rest, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    return hex && (rest.size() == 32 || rest.size() == 40 || rest.size() == 64);
}

}  // namespace

ImportResult<fs::path> import_staging_name(const ImportOperation& operation, const fs::path& destination,
                                           std::string_view key) {
    const std::string name = destination.filename().string();
    if (name.empty() || !util::is_valid_utf8(name)) {
        return std::unexpected(ModelImportError::rejected("model target name is not valid UTF-8"));
    }
    auto area = import_staging_area(operation);
    if (!area) return std::unexpected(std::move(area.error()));
    // What earlier releases staged beside the repository in the hub is never continued.
    (*area)->remove_old_stagings(name);
    auto staging = held_staging_path(operation, fmt::format("{}.import-{}", name, key));
    if (!staging) return staging;
    // Nor is another copy staging of the repository in the area (of another
    // source, or named by what a source claimed, as earlier releases named
    // them): it goes, with its identity and records, beneath the area held.
    // A staging without an identity is left: a move's holds the operator's
    // own folder.
    const std::string own = staging->filename().string();
    if (auto names = list_dir_names(staging->parent_path(), false); names) {
        const std::set<std::string> present(names->begin(), names->end());
        for (const std::string& entry : *names) {
            if (!is_import_staging_of(entry, name) || entry.ends_with(".identity") || entry.ends_with(".sources") ||
                entry == own || !present.contains(entry + ".identity")) {
                continue;
            }
            for (const std::string& part : {entry, entry + ".identity", entry + ".sources"}) {
                if (auto removed = (*area)->remove(part); !removed) {
                    return std::unexpected(
                        ModelImportError::io("remove another import staging: " + removed.error().display()));
                }
            }
        }
    }
    return staging;
}

std::expected<void, std::string> write_import_marker(const fs::path& repo_dir, std::string_view repo_id,
                                                     std::string_view revision, std::string_view node_id,
                                                     std::string_view source_label) {
    const std::string record = cache::lock_record_json(repo_id, std::string(revision), node_id, source_label);
    if (auto written = util::write_file_atomic(cache::ownership_marker_path(repo_dir), record); !written) {
        return std::unexpected(written.error().message());
    }
    return {};
}

ImportResult<> publish_imported_repository(const PublishRequest& request, const ImportOperation& operation) {
    if (request.cancellable && operation.cancelled()) return std::unexpected(ModelImportError::cancelled());
    auto area = import_staging_area(operation);
    if (!area) return std::unexpected(std::move(area.error()));
    auto staged_name = staging_name_in(**area, request.staging);
    if (!staged_name) return std::unexpected(std::move(staged_name.error()));
    const std::string& staged = *staged_name;
    // The name is judged once, through the hub held: another user's entry or
    // a link planted there while the files were staged is refused, never
    // followed nor taken for the model.
    const std::string name = request.destination.filename().string();
    auto opened = cache::Repository::open((*area)->hub_fd(), name, (*area)->hub_path());
    if (!opened) {
        if (opened.error().kind == cache::RepositoryRefusal::Kind::Unreadable) {
            return std::unexpected(ModelImportError::io(opened.error().text));
        }
        return std::unexpected(
            ModelImportError::rejected(fmt::format("{}: {}", cache::kNotOwnedRefusal, opened.error().text)));
    }
    if (*opened) {
        const cache::Repository& existing = **opened;
        if (existing.has_resolved_snapshot()) {
            const auto revision = existing.revision();
            if (revision && *revision == request.revision) {
                if (request.staging_holds_source) {
                    auto state = check_import_destination((*area)->hub_fd(), (*area)->hub_path(), name,
                                                          {request.repo_id, request.revision, request.size_bytes},
                                                          request.is_private);
                    if (!state) return std::unexpected(std::move(state.error()));
                    if (const auto* conflict = std::get_if<DestinationConflict>(&*state)) {
                        return std::unexpected(ModelImportError::rejected(conflict->reason));
                    }
                    if (!std::holds_alternative<DestinationPresent>(*state) || !existing.still_named()) {
                        return std::unexpected(ModelImportError::rejected(
                            fmt::format("{} is present but incomplete", request.repo_id)));
                    }
                }
                (void)(*area)->remove(staged);
                return {};
            }
            return std::unexpected(ModelImportError::rejected(fmt::format(
                "publish conflict: destination already holds revision {}", revision.value_or("unknown"))));
        }
        // An incomplete destination is replaced only when it is the worker's
        // own: someone else's half-written folder is not ours to delete.
        if (!existing.marked()) {
            return std::unexpected(
                ModelImportError::rejected(fmt::format("{} is not owned by Tamber", request.repo_id)));
        }
        if (auto removed = existing.remove(area->get()); !removed) {
            return std::unexpected(
                ModelImportError::io("remove incomplete import destination: " + removed.error().display()));
        }
    }
    const std::string record =
        cache::lock_record_json(request.repo_id, request.revision, request.node_id, request.source_label);
    if (auto marked = cache::write_ownership_marker_at((*area)->hub_fd(), name, record); !marked) {
        return std::unexpected(ModelImportError::io("write import ownership marker: " + marked.error()));
    }
    // One rename between the area's and the hub's descriptors.
    if (auto published = (*area)->publish(staged, name); !published) {
        cache::remove_workers_marker_at((*area)->hub_fd(), name);
        return std::unexpected(ModelImportError::io(published.error().display()));
    }
    (void)::fsync((*area)->hub_fd());
    return {};
}

ImportResult<> move_repository_task(const MoveRequest& request, const ImportOperation& operation,
                                    ImportProgress& progress) {
    constexpr std::string_view kDetail = "moving model repository";
    progress.reset(kDetail);
    if (auto reset = reset_import_staging(operation, request.publish.staging); !reset) return reset;
    {
        auto reservation = cache::DiskReservation::reserve(request.publish.staging, 0);
        if (!reservation) return std::unexpected(ModelImportError::io(reservation.error().display()));
        if (auto step = advance_import_progress(operation, progress, kDetail, 0, request.size_bytes); !step) return step;
        if (std::rename(request.source_repo_dir.c_str(), request.publish.staging.c_str()) != 0) {
            return std::unexpected(io_failure("move repository", errno));
        }
        progress.advance(kDetail, request.size_bytes, request.size_bytes);
    }
    PublishRequest publish = request.publish;
    publish.cancellable = false;
    publish.staging_holds_source = true;
    publish.size_bytes = request.size_bytes;
    auto published = publish_imported_repository(publish, operation);
    if (published) return published;
    if (entry_status(request.publish.staging) && !entry_status(request.source_repo_dir)) {
        if (std::rename(request.publish.staging.c_str(), request.source_repo_dir.c_str()) != 0) {
            return std::unexpected(ModelImportError::io(fmt::format(
                "{}; restore repository after failed publication: {}", published.error().display(), system_text(errno))));
        }
    }
    return published;
}

}  // namespace tamber_worker::model_import
