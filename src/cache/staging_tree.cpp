#include "cache/staging_tree.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "cache/folder_listing.hpp"
#include "cache/link_judgement.hpp"
#include "cache/source_tree.hpp"
#include "cache/tree_removal.hpp"
#include "node/path_trust.hpp"
#include "util/log.hpp"
#include "util/white_space.hpp"
#include "util/system_text.hpp"

namespace tamber_worker::cache {

namespace {

namespace fs = std::filesystem;

const log::Target staging_logger{"tamber_worker::cache::staging"};

// Entries a staging folder that is to be continued may hold; more is not
// what the worker writes, and the folder is discarded rather than walked on.
constexpr std::uint64_t kResumeEntryLimit = kSourceEntryLimit + kStagingOwnEntries;
// The identity file is a revision name; anything longer is not the worker's.
constexpr std::size_t kIdentityLimit = 256;
constexpr mode_t kFolderMode = 0755;

CopyError write_error(std::string_view what, const std::string& path, std::error_code error) {
    return {CopyError::Kind::Context, fmt::format("{} {}", what, path.empty() ? std::string(".") : path), error};
}

// The names in the folder `dir` ("." and ".." left out).
std::expected<std::vector<std::string>, std::error_code> folder_names(int dir) {
    std::vector<std::string> names;
    const auto listed = visit_folder(dir, [&names](std::string_view name, unsigned char) {
        names.emplace_back(name);
        return Listing::Continue;
    });
    if (!listed) return std::unexpected(std::error_code(listed.error(), std::generic_category()));
    return names;
}

// Removes the entry `name` of the held folder `parent`, a folder with
// everything below it, through the remover of trees others may write.
std::expected<RemovedTree, CopyError> remove_at(int parent, const std::string& name, const std::string& display) {
    return remove_tree_at(parent, name, display);
}

// The system error closest to a removal's failure, for callers that report one.
std::error_code removal_error_code(const CopyError& error) {
    if (error.error) return error.error;
    if (error.kind == CopyError::Kind::Cancelled) return std::make_error_code(std::errc::operation_canceled);
    return std::make_error_code(std::errc::operation_not_permitted);
}

struct Parent {
    util::UniqueFd fd;
    std::string name;
};

// The parent of `path` opened, and the last component's name. The parent is
// opened from `/` one entry at a time by the walker, every folder and link on
// the way judged as opened (owner, mode and ACL) and, with `make`, what is
// missing made beneath the judged folder above it; nothing is reopened by
// name. The parent itself may be a folder others write (a hub: whatever the
// staging finds in it is judged entry by entry), its owner judged all the same.
std::expected<Parent, CopyError> open_parent(const fs::path& path, bool make) {
    fs::path normal = path.lexically_normal();
    if (!normal.has_filename() && normal.has_parent_path()) normal = normal.parent_path();
    std::string name = normal.filename().native();
    if (name.empty() || name == "." || name == "..") {
        return std::unexpected(write_error("cannot open", path.string(), std::make_error_code(std::errc::invalid_argument)));
    }
    const fs::path parent = normal.parent_path().empty() ? fs::path(".") : normal.parent_path();
    auto judged = node::open_judged_folder(parent, make ? node::MakeMissing::Yes : node::MakeMissing::No, ::geteuid(),
                                           node::LastFolder::OthersMayWrite);
    if (!judged) {
        const node::UntrustedFolder& refused = judged.error();
        if (refused.missing) {
            return std::unexpected(
                write_error("cannot open", refused.folder, std::make_error_code(std::errc::no_such_file_or_directory)));
        }
        return std::unexpected(CopyError{.kind = CopyError::Kind::Text,
                                         .text = fmt::format("refusing the folder {}: {}", parent.string(), refused.text()),
                                         .error = std::make_error_code(std::errc::permission_denied),
                                         .cause = CopyError::Cause::Refused});
    }
    return Parent{std::move(judged->fd), std::move(name)};
}

// Why an entry is not plainly the worker's own: another owner than `owner`,
// write access for others, or a kind the worker never writes; none when it is.
std::optional<std::string> not_own(const struct stat& status, uid_t owner = ::geteuid()) {
    if (status.st_uid != owner) return fmt::format("owned by uid {}", status.st_uid);
    if (S_ISLNK(status.st_mode)) return std::nullopt;
    if (!S_ISDIR(status.st_mode) && !S_ISREG(status.st_mode)) return std::string("not a file, folder or link");
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return fmt::format("writable by others (mode {:04o})", status.st_mode & 07777);
    }
    return std::nullopt;
}

struct Foreign {
    std::string path;
    std::string why;
    uid_t owner = 0;
};

// An entry that could not be read: nothing is known of it, so the folder is
// neither continued nor discarded.
struct Unreadable {
    std::string path;
    int error = 0;
};

// The first entry below the folder `dir` that is not the worker's own.
std::expected<std::optional<Foreign>, Unreadable> foreign_entry(int dir, const std::string& prefix, unsigned depth,
                                                                std::uint64_t& seen) {
    if (depth > kCopyDepthLimit) return Foreign{prefix, "nested too deep", ::geteuid()};
    auto names = folder_names(dir);
    if (!names) return std::unexpected(Unreadable{prefix, names.error().value()});
    for (const std::string& name : *names) {
        const std::string path = prefix.empty() ? name : fmt::format("{}/{}", prefix, name);
        if (stopping_for_shutdown()) return std::unexpected(Unreadable{path, ECANCELED});
        if (++seen > kResumeEntryLimit) return Foreign{path, "more entries than the worker writes", ::geteuid()};
        struct stat status {};
        if (::fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            return std::unexpected(Unreadable{path, errno});
        }
        if (auto why = not_own(status)) return Foreign{path, std::move(*why), status.st_uid};
        if (!S_ISDIR(status.st_mode)) continue;
        const util::UniqueFd below(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!below.valid()) return std::unexpected(Unreadable{path, errno});
        auto found = foreign_entry(below.get(), path, depth + 1, seen);
        if (!found || *found) return found;
    }
    return std::nullopt;
}

// Whether the folder `dir` holds `rule`'s identity and mark; the errno of a
// read that failed (an absent or different identity is no failure).
std::expected<bool, int> holds_identity(int dir, const ResumeRule& rule) {
    const std::string identity_name(rule.identity_name);
    const util::UniqueFd in(::openat(dir, identity_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (!in.valid()) {
        if (errno == ENOENT || errno == ELOOP || errno == ENXIO) return false;
        return std::unexpected(errno);
    }
    if (::fstat(in.get(), &status) != 0) return std::unexpected(errno);
    if (!S_ISREG(status.st_mode)) return false;
    std::string text(kIdentityLimit, '\0');
    const ssize_t got = ::read(in.get(), text.data(), text.size());
    if (got < 0) return std::unexpected(errno);
    if (util::trim_white_space(std::string_view(text.data(), static_cast<std::size_t>(got))) != rule.identity) {
        return false;
    }
    if (rule.mark_name.empty()) return true;
    const std::string mark_name(rule.mark_name);
    if (::fstatat(dir, mark_name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return false;
        return std::unexpected(errno);
    }
    return S_ISREG(status.st_mode);
}

// Why the folder `dir` may not be continued as `rule` asks; none when it
// may. Only a refusal discards it: a check that could not read it (or was
// stopped) keeps it as it is, for a later attempt to judge.
struct Verdict {
    std::string why;
    // The owner of what is refused, when the WARN names one.
    std::optional<uid_t> foreign_owner;
    // Set: the folder is kept and the staging fails with this.
    std::optional<CopyError> kept;
};

Verdict kept_verdict(std::string why, CopyError error) { return Verdict{std::move(why), std::nullopt, std::move(error)}; }

// A check cut short by the shutdown learnt nothing of the folder.
Verdict stopped_verdict() { return kept_verdict("the check was stopped", CopyError{CopyError::Kind::Cancelled, {}, {}}); }

Verdict unreadable_verdict(const std::string& path, int error) {
    if (error == ECANCELED) return stopped_verdict();
    const std::string why = fmt::format("{} cannot be read ({})", path.empty() ? std::string(".") : path,
                                        std::error_code(error, std::generic_category()).message());
    auto failure = CopyError::read_failure(why, error);
    // Not the folder's fault: it stays for a later attempt either way.
    if (!failure.transient()) failure.cause = CopyError::Cause::Other;
    return kept_verdict(why, std::move(failure));
}

std::optional<Verdict> resume_verdict(int dir, const struct stat& status, const ResumeRule& rule) {
    if (!S_ISDIR(status.st_mode)) return Verdict{"it is not a folder", status.st_uid};
    if (auto why = not_own(status)) return Verdict{std::move(*why), status.st_uid};
    const auto identity = holds_identity(dir, rule);
    if (!identity) return unreadable_verdict(std::string(rule.identity_name), identity.error());
    if (!*identity) return Verdict{"it holds another revision", std::nullopt};
    std::uint64_t seen = 0;
    const auto foreign = foreign_entry(dir, {}, 0, seen);
    if (!foreign) return unreadable_verdict(foreign.error().path, foreign.error().error);
    if (*foreign) {
        const Foreign& found = **foreign;
        return Verdict{fmt::format("{} is {}", found.path, found.why), found.owner};
    }
    // Judged as the published tree would be, through the descriptor held.
    auto judged = SourceFolder::open_root(fmt::format("/proc/self/fd/{}", dir));
    if (!judged) {
        if (!judged.error().refused()) return kept_verdict(judged.error().display(), std::move(judged.error()));
        return Verdict{judged.error().display(), ::geteuid()};
    }
    auto shape = read_tree_shape(*judged, nullptr, written_tree_bounds());
    if (!shape) {
        if (!shape.error().refused()) return kept_verdict(shape.error().display(), std::move(shape.error()));
        return Verdict{shape.error().display(), ::geteuid()};
    }
    shape->above = published_names(rule.destination);
    // A link whose target has not arrived yet is what an interrupted copy
    // leaves (the final judgement refuses it if it stays so); every other
    // refusal discards the folder.
    if (!shape->links.empty() && shape->memory.of(*shape, stopping_for_shutdown) == nullptr) return stopped_verdict();
    for (auto link = shape->links.begin(); link != shape->links.end(); ++link) {
        if (stopping_for_shutdown()) return stopped_verdict();
        const auto outcome = resolve_link(*shape, link).outcome;
        if (outcome == LinkResolution::Outcome::Inside || outcome == LinkResolution::Outcome::Missing) continue;
        return Verdict{link_problem(*shape, link->first)
                           .value_or(fmt::format("{} -> {} is refused", link->first, link->second)),
                       ::geteuid()};
    }
    return std::nullopt;
}

// Takes whatever lies at `name` in `parent` out of the way: the remover
// renames it aside first (so the name is free even if the removal fails),
// then removes it through descriptors.
std::expected<void, CopyError> discard(int parent, const std::string& name, const fs::path& display) {
    auto gone = remove_at(parent, name, display.string());
    if (gone) return {};
    struct stat status {};
    if (::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
        return std::unexpected(std::move(gone.error()));
    }
    staging_logger.warn("could not delete a discarded staging folder; the staging purge removes it",
                        {{"path", display.string()}, {"error", gone.error().display()}});
    return {};
}

}  // namespace

// Whatever lies under the name is judged once, through the descriptor that
// is then kept: a folder exchanged after the judgement is never the one
// written. A folder the worker makes is taken only when the descriptor opened
// after mkdirat shows it plainly the worker's and empty (another user could
// put one there between the two steps).
std::expected<ResumedStaging, CopyError> StagingFolder::settle(const fs::path& path, const ResumeRule* rule) {
    auto parent = open_parent(path, true);
    if (!parent) return std::unexpected(std::move(parent.error()));
    auto settled = settle_at(parent->fd.get(), parent->name, path, rule);
    // Folders settled by path report paths relative to themselves.
    if (settled) settled->folder.path_.clear();
    return settled;
}

std::expected<ResumedStaging, CopyError> StagingFolder::settle_at(int dir, const std::string& name, const fs::path& path,
                                                                  const ResumeRule* rule) {
    bool discarded = false;
    for (int attempt = 0; attempt < 4; ++attempt) {
        struct stat status {};
        if (::fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
            util::UniqueFd fd;
            std::optional<Verdict> verdict;
            if (S_ISDIR(status.st_mode)) {
                fd.reset(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!fd.valid() || ::fstat(fd.get(), &status) != 0) continue;
            }
            if (rule != nullptr) {
                verdict = resume_verdict(fd.get(), status, *rule);
            } else if (auto why = S_ISDIR(status.st_mode) ? not_own(status) : std::optional<std::string>("it is not a folder")) {
                verdict = Verdict{std::move(*why), status.st_uid};
            } else {
                verdict = Verdict{"a new folder is made", std::nullopt};
            }
            if (!verdict) return ResumedStaging{StagingFolder(std::move(fd), path.string()), true, discarded};
            if (verdict->kept) {
                CopyError kept = std::move(*verdict->kept);
                if (kept.kind != CopyError::Kind::Cancelled) {
                    staging_logger.warn(
                        "keeping a staging folder that could not be checked; the next staging checks it again",
                        {{"path", path.string()}, {"reason", verdict->why}});
                    kept.kind = CopyError::Kind::Text;
                    kept.text = fmt::format("cannot check the staging folder {} for resuming: {} (it is kept)",
                                            path.string(), verdict->why);
                }
                return std::unexpected(std::move(kept));
            }
            if (verdict->foreign_owner) {
                staging_logger.warn("discarding a staging folder the worker does not continue",
                                    {{"path", path.string()}, {"owner_uid", *verdict->foreign_owner},
                                     {"reason", verdict->why}});
            }
            if (auto removed = discard(dir, name, path); !removed) return std::unexpected(std::move(removed.error()));
            discarded = true;
        }
        if (::mkdirat(dir, name.c_str(), kFolderMode) != 0) {
            if (errno == EEXIST) continue;
            return std::unexpected(write_error("cannot make the folder", path.string(), util::last_system_error()));
        }
        util::UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat made {};
        if (!fd.valid() || ::fstat(fd.get(), &made) != 0) continue;
        if (not_own(made) && not_own(made, creation_owner(dir).value_or(::geteuid()))) continue;
        auto names = folder_names(fd.get());
        if (!names || !names->empty()) continue;
        return ResumedStaging{StagingFolder(std::move(fd), path.string()), false, discarded};
    }
    return std::unexpected(write_error("cannot make the folder", path.string(),
                                       std::make_error_code(std::errc::resource_unavailable_try_again)));
}

// A file system that maps the worker's user to another (an NFS export that
// squashes root) gives what the worker makes that user's id: learnt from a
// file made here, whose descriptor can only be the worker's own. An unnamed
// file first: it adds no name to the folder, so the folder's times stay as
// they were (a read-only disk's too); a named one, made O_EXCL and removed at
// once, only where the file system has no unnamed files (NFS).
std::optional<uid_t> creation_owner(int dir) {
    const auto owner_of = [](int fd) -> std::optional<uid_t> {
        struct stat status {};
        if (::fstat(fd, &status) != 0) return std::nullopt;
        return status.st_uid;
    };
    {
        const util::UniqueFd unnamed(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
        if (unnamed.valid()) return owner_of(unnamed.get());
        // Read-only, not permitted, or anything else: no file can be made here.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return std::nullopt;
    }
    std::random_device random;
    const std::string probe = fmt::format(".tmbr-owner-probe-{:08x}{:08x}", random(), random());
    const util::UniqueFd fd(
        ::openat(dir, probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd.valid()) return std::nullopt;
    const auto owner = owner_of(fd.get());
    ::unlinkat(dir, probe.c_str(), 0);
    return owner;
}

std::expected<void, std::error_code> remove_tree(const fs::path& path) {
    auto parent = open_parent(path, false);
    if (!parent) {
        if (parent.error().error == std::errc::no_such_file_or_directory) return {};
        return std::unexpected(parent.error().error);
    }
    if (auto removed = remove_at(parent->fd.get(), parent->name, path.string()); !removed) {
        return std::unexpected(removal_error_code(removed.error()));
    }
    return {};
}

std::expected<StagingFolder, CopyError> StagingFolder::make(const fs::path& path) {
    auto parent = open_parent(path, true);
    if (!parent) return std::unexpected(std::move(parent.error()));
    const int dir = parent->fd.get();
    const char* name = parent->name.c_str();
    for (int attempt = 0; attempt < 3; ++attempt) {
        util::UniqueFd fd(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.valid()) return StagingFolder(std::move(fd), {});
        if (errno == ENOENT) {
            if (::mkdirat(dir, name, kFolderMode) != 0 && errno != EEXIST) {
                return std::unexpected(write_error("cannot make the folder", path.string(), util::last_system_error()));
            }
        } else if (auto removed = remove_at(dir, name, path.string()); !removed) {
            return std::unexpected(std::move(removed.error()));
        }
    }
    return std::unexpected(write_error("cannot make the folder", path.string(), std::make_error_code(std::errc::not_a_directory)));
}

std::expected<StagingFolder, CopyError> StagingFolder::fresh(const fs::path& path) {
    auto settled = settle(path, nullptr);
    if (!settled) return std::unexpected(std::move(settled.error()));
    return std::move(settled->folder);
}

std::expected<ResumedStaging, CopyError> StagingFolder::resume(const fs::path& path, const ResumeRule& rule) {
    return settle(path, &rule);
}

std::expected<StagingFolder, CopyError> StagingFolder::open(const fs::path& path) {
    auto parent = open_parent(path, false);
    if (!parent) return std::unexpected(std::move(parent.error()));
    util::UniqueFd fd(::openat(parent->fd.get(), parent->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(write_error("cannot open", path.string(), util::last_system_error()));
    return StagingFolder(std::move(fd), {});
}

std::string StagingFolder::child(std::string_view name) const {
    return path_.empty() ? std::string(name) : fmt::format("{}/{}", path_, name);
}

std::expected<StagingFolder, CopyError> StagingFolder::folder(std::string_view name) const {
    const std::string own(name);
    for (int attempt = 0; attempt < 3; ++attempt) {
        util::UniqueFd fd(::openat(fd_.get(), own.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.valid()) return StagingFolder(std::move(fd), child(name));
        if (errno == ENOENT) {
            if (::mkdirat(fd_.get(), own.c_str(), kFolderMode) != 0 && errno != EEXIST) {
                return std::unexpected(write_error("cannot make the folder", child(name), util::last_system_error()));
            }
        } else if (auto removed = remove_at(fd_.get(), own, child(name)); !removed) {
            return std::unexpected(std::move(removed.error()));
        }
    }
    return std::unexpected(write_error("cannot make the folder", child(name), std::make_error_code(std::errc::not_a_directory)));
}

std::expected<StagingFolder, CopyError> StagingFolder::descend(std::string_view relative) const {
    std::optional<StagingFolder> at;
    std::size_t start = 0;
    while (start <= relative.size()) {
        const std::size_t slash = std::min(relative.find('/', start), relative.size());
        const std::string_view name = relative.substr(start, slash - start);
        start = slash + 1;
        if (name.empty()) continue;
        auto below = (at ? *at : *this).folder(name);
        if (!below) return std::unexpected(std::move(below.error()));
        at.emplace(std::move(*below));
    }
    if (at) return std::move(*at);
    util::UniqueFd same(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!same.valid()) return std::unexpected(write_error("cannot open", path_, util::last_system_error()));
    return StagingFolder(std::move(same), path_);
}

std::optional<struct stat> StagingFolder::status(std::string_view name) const {
    const std::string own(name);
    struct stat status {};
    if (::fstatat(fd_.get(), own.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return status;
}

std::expected<util::UniqueFd, CopyError> StagingFolder::file(std::string_view name, int flags, mode_t mode) const {
    const std::string own(name);
    const CopyError not_regular{CopyError::Kind::Message,
                                fmt::format("refusing to write {}: it is not a regular file", child(name)), {}};
    util::UniqueFd fd(::openat(fd_.get(), own.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
    // A FIFO without a reader answers a non-blocking open for writing so.
    if (!fd.valid() && errno == ENXIO) return std::unexpected(not_regular);
    if (!fd.valid()) return std::unexpected(write_error("cannot write", child(name), util::last_system_error()));
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return std::unexpected(write_error("cannot write", child(name), util::last_system_error()));
    if (!S_ISREG(status.st_mode)) return std::unexpected(not_regular);
    const int status_flags = ::fcntl(fd.get(), F_GETFL);
    if (status_flags < 0 || ::fcntl(fd.get(), F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
        return std::unexpected(write_error("cannot write", child(name), util::last_system_error()));
    }
    return fd;
}

std::expected<void, CopyError> StagingFolder::link(std::string_view name, const std::string& target) const {
    const std::string own(name);
    if (::symlinkat(target.c_str(), fd_.get(), own.c_str()) == 0) return {};
    if (errno != EEXIST) return std::unexpected(write_error("cannot make the symbolic link", child(name), util::last_system_error()));
    if (auto removed = remove(name); !removed) return removed;
    if (::symlinkat(target.c_str(), fd_.get(), own.c_str()) != 0) {
        return std::unexpected(write_error("cannot make the symbolic link", child(name), util::last_system_error()));
    }
    return {};
}

std::expected<void, CopyError> StagingFolder::remove(std::string_view name) const {
    const std::string own(name);
    if (auto removed = remove_at(fd_.get(), own, child(name)); !removed) return std::unexpected(std::move(removed.error()));
    return {};
}

}  // namespace tamber_worker::cache
