#include "cache/cache_copy.hpp"

#include <cerrno>
#include <map>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "cache/copy_support.hpp"
#include "cache/entry_owner.hpp"
#include "cache/file_copy.hpp"
#include "cache/source_tree.hpp"
#include "cache/staging_tree.hpp"
#include "util/log.hpp"

namespace tamber_worker::cache {

namespace copy_detail {
namespace {

// Each phase of a copy is logged at debug level: where a staging spends its
// time, and where it was when it ended.
const log::Target cache_copy_logger{"tamber_worker::cache::copy"};
constexpr std::string_view kStagingReaderMarkText = "read through descriptors\n";

// Is `destination` (reached however its path leads: the worker's own) the
// very folder `source` holds open? Judged by the opened folders, not by
// their paths: an origin's repository folder swapped for a link to the
// destination is refused when it is opened, never taken for the
// destination. A link under the destination's name is followed only when
// the worker's user made it (an operator's choice), never another user's.
bool is_destination(const SourceFolder& source, const StagingArea& area, const std::string& name) {
    struct stat opened {};
    struct stat other {};
    if (::fstat(source.fd(), &opened) != 0 || ::fstatat(area.hub_fd(), name.c_str(), &other, AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
    }
    if (S_ISLNK(other.st_mode) &&
        (!workers_entry_in(area.hub_fd(), other) || ::fstatat(area.hub_fd(), name.c_str(), &other, 0) != 0)) {
        return false;
    }
    return same_inode(opened, other);
}

std::expected<void, CopyError> write_small_file(const StagingFolder& folder, std::string_view name,
                                                std::string_view text) {
    auto out = folder.file(name, O_WRONLY | O_CREAT | O_TRUNC);
    if (!out) return std::unexpected(std::move(out.error()));
    if (auto written = write_all(out->get(), text.data(), text.size()); !written) {
        return std::unexpected(write_failed(folder.child(name), written.error()));
    }
    return {};
}

}  // namespace
}  // namespace copy_detail

std::expected<void, CopyError> link_checkpoint(const LinkContext& context, std::optional<std::uint64_t> bytes) {
    using namespace copy_detail;
    if ((context.cancelled && context.cancelled()) || stopping_for_shutdown()) return std::unexpected(cancelled_error());
    if (context.progress) context.progress(kLinkDetail, bytes.value_or(0), context.expected_bytes);
    return {};
}

std::expected<void, CopyError> link_from_referenced_cache_task(LinkContext context) {
    using namespace copy_detail;
    auto source = SourceFolder::open_repository(context.source);
    if (!source) return std::unexpected(std::move(source.error()));
    auto area = context.area ? std::expected<std::shared_ptr<StagingArea>, CopyError>(context.area)
                             : staging_area_of(context.destination);
    if (!area) return std::unexpected(failed_because("create staging dir failed", area.error()));
    const std::string name = context.destination.filename().string();
    if (is_destination(*source, **area, name)) return {};
    (*area)->remove_old_stagings(name, WalkBounds{.cancelled = context.cancelled});
    const std::string staged = StagingArea::repo_staging_name(name);
    const auto shape = judged_shape(*source, context.destination, nullptr, WalkBounds{.cancelled = context.cancelled});
    if (!shape) return std::unexpected(shape.error());
    auto made = (*area)->fresh(staged);
    if (!made) return std::unexpected(std::move(made.error()));
    const BlockCheck check = [&context](std::optional<std::uint64_t> bytes) { return link_checkpoint(context, bytes); };
    if (auto linked = link_tree_at(*source, *made, *shape, check); !linked) return linked;
    if (auto checked = link_checkpoint(context, std::nullopt); !checked) return checked;
    return replace_repository(**area, staged, context.destination, context.policy);
}


std::expected<void, CopyError> stage_from_shared_cache(const fs::path& source, const fs::path& destination,
                                                       const SharedCopyOptions& options) {
    auto folder = SourceFolder::open_repository(source);
    if (!folder) return std::unexpected(std::move(folder.error()));
    return stage_from_shared_cache(*folder, destination, options);
}

std::expected<void, CopyError> stage_from_shared_cache(const SourceFolder& source, const fs::path& destination,
                                                       const SharedCopyOptions& options) {
    using namespace copy_detail;
    const SourceFolder* folder = &source;
    auto held_area = options.area ? std::expected<std::shared_ptr<StagingArea>, CopyError>(options.area)
                                  : staging_area_of(destination);
    if (!held_area) return std::unexpected(failed_because("create staging dir failed", held_area.error()));
    const StagingArea& area = **held_area;
    const std::string name = destination.filename().string();
    if (is_destination(*folder, area, name)) return {};
    const auto revision = read_ref_revision(*folder);
    if (!revision) return std::unexpected(message_error("source repo has no valid revision"));
    // What earlier releases left beside the repository is never continued.
    area.remove_old_stagings(name, WalkBounds{.stop = options.stop, .cancelled = options.cancelled});
    const std::string staged = StagingArea::revision_staging_name(name, *revision);

    // Only a folder of this revision that this reader wrote (its mark), the
    // worker's own down to its last entry and judged as it would be
    // published, is continued; anything else under the staging name is
    // discarded, never followed.
    auto resumed = area.resume(staged, {.identity_name = kStagingIdentityName,
                                        .identity = *revision,
                                        .mark_name = kStagingReaderMarkName,
                                        .destination = destination});
    if (!resumed) {
        // A staging folder that could not be checked is kept, and says why.
        if (resumed.error().kind != CopyError::Kind::Context) return std::unexpected(std::move(resumed.error()));
        return std::unexpected(failed_because("create staging dir failed", resumed.error()));
    }
    if (resumed->discarded && options.progress) options.progress(ProgressUpdate::Restart, 0);
    const StagingFolder* made = &resumed->folder;
    auto sources = StagingSources::open(area, staged, resumed->discarded);
    if (!sources) return std::unexpected(std::move(sources.error()));
    SharedCopyOptions copy_options = options;
    copy_options.sources = sources->get();
    // The staging folder and the record of its sources go together.
    auto drop_staging = [&area, &staged] {
        (void)area.remove(staged);
        StagingSources::remove(area, staged);
    };
    if (auto written = write_small_file(*made, kStagingIdentityName, *revision); !written) {
        return std::unexpected(failed_because("write staging identity failed", written.error()));
    }
    if (auto marked = write_small_file(*made, kStagingReaderMarkName, kStagingReaderMarkText); !marked) {
        return std::unexpected(failed_because("write staging identity failed", marked.error()));
    }

    // A refusal (a link that leads out, an entry swapped while it was read,
    // an unsupported or too deep entry) discards what this attempt staged.
    // Anything else (cancelled, stopped, a write that failed, a source that
    // could not be read for now or changed while it was read) keeps it for
    // the next attempt, and a read failure says so.
    auto discard_on_refusal = [&drop_staging](CopyError error) {
        if (error.refused()) {
            drop_staging();
        } else if (error.transient() && error.kind == CopyError::Kind::Message) {
            error.text = fmt::format("{} (what was copied is kept; the next staging resumes it)", error.text);
        }
        return std::unexpected(std::move(error));
    };
    std::map<std::string, std::uint64_t> sizes;
    cache_copy_logger.debug("judging the source tree", {{"path", source.top()}});
    const auto shape = judged_shape(*folder, destination, &sizes, walk_bounds(options));
    if (!shape) return discard_on_refusal(shape.error());
    if (options.progress) options.progress(ProgressUpdate::Baseline, staged_bytes(sizes, made->fd(), {}, 0));
    cache_copy_logger.debug("copying the source tree", {{"path", source.top()}});
    if (auto copied = copy_tree_at(*folder, *made, copy_options, *shape); !copied) {
        return discard_on_refusal(copied.error());
    }

    // Only the worker's own folder under the name is taken as finished by
    // another writer or as a destination at another revision: another
    // user's folder or a link there is refused by name, and what this
    // staging copied is kept for the next attempt.
    const auto refusing = "refusing to replace";
    auto present = open_own_repository(area, name, destination, refusing);
    if (!present) return std::unexpected(std::move(present.error()));
    if (present->valid()) {
        const auto published = published_revision(present->get());
        if (published == *revision) {
            drop_staging();
            return {};
        }
        if (published && !options.replace_other_revision) {
            return std::unexpected(CopyError{CopyError::Kind::PublishConflict, *published, {}});
        }
    }
    if (::unlinkat(made->fd(), std::string(kStagingReaderMarkName).c_str(), 0) != 0 && errno != ENOENT) {
        return std::unexpected(context_error("remove staging identity failed", last_system_error()));
    }
    auto replaced = replace_repository(area, staged, destination, options.policy, kStagingIdentityName);
    if (!replaced) {
        // Another writer of the worker's own finished the same copy first.
        auto finished = open_own_repository(area, name, destination, refusing);
        if (finished && finished->valid() && published_revision(finished->get()) == *revision) {
            drop_staging();
            return {};
        }
        // A staging still in the area stays resumable: it gets its mark back.
        if (area.status(staged)) (void)write_small_file(*made, kStagingReaderMarkName, kStagingReaderMarkText);
        return replaced;
    }
    StagingSources::remove(area, staged);
    return replaced;
}

}  // namespace tamber_worker::cache
