#include "node/path_trust.hpp"

#include <endian.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/statfs.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/folder_writers.hpp"
#include "util/file_at.hpp"
#include "util/unique_fd.hpp"

namespace tamber_worker::node {

namespace {

// As many links as the kernel follows in one lookup.
constexpr int kLinkLimit = 40;

bool owner_trusted(uid_t owner, uid_t worker) { return owner == 0 || owner == worker; }

std::string joined(const std::string& folder, std::string_view name) {
    return folder == "/" ? fmt::format("/{}", name) : fmt::format("{}/{}", folder, name);
}

// The names of a path in order; "." and empty names left out, ".." kept.
void push_front_names(std::deque<std::string>& pending, std::string_view path) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = std::min(path.find('/', start), path.size());
        const std::string_view name = path.substr(start, slash - start);
        if (!name.empty() && name != ".") names.emplace_back(name);
        start = slash + 1;
    }
    pending.insert(pending.begin(), names.begin(), names.end());
}

// An entry whose status cannot be read cannot be judged: not trusted.
UntrustedFolder unreadable(const std::string& entry) {
    return UntrustedFolder{.folder = entry,
                           .why = fmt::format("cannot be read: {}", std::generic_category().message(errno)),
                           .fix = fmt::format("make {} readable by the worker", entry)};
}

}  // namespace

std::string UntrustedFolder::text() const {
    const std::string status =
        status_known ? fmt::format(" (owner uid {}, group {}, mode {:04o})", owner, group, mode) : std::string();
    if (unusable) return fmt::format("{}{} {}; fix: {}", folder, status, why, fix);
    return fmt::format("{}{} {}: only root or the worker's user may change the folders on the path to a cache; fix: {}",
                       folder, status, why, fix);
}

namespace {

// The judgement of an entry opened as `fd` (negative: by its mode bits
// alone); with `owner_only`, whoever else may write it is not asked.
std::optional<UntrustedFolder> judge_entry(const std::string& entry, int fd, const struct stat& status, uid_t worker,
                                           bool owner_only = false) {
    UntrustedFolder judged{.folder = entry,
                           .status_known = true,
                           .owner = status.st_uid,
                           .group = status.st_gid,
                           .mode = static_cast<mode_t>(status.st_mode & 07777)};
    if (owner_only && owner_trusted(status.st_uid, worker)) return std::nullopt;
    // The judgement of every entry the worker trusts, files as folders.
    auto verdict = core::judge_trusted_entry(fd, status, worker, entry);
    if (!verdict) return std::nullopt;
    judged.why = std::move(verdict->why);
    // Sticky: others may add names but not rename or remove root's.
    judged.fix = verdict->owner || !S_ISDIR(status.st_mode) ? std::move(verdict->fix)
                                                             : fmt::format("{}, or chmod +t {}", verdict->fix, entry);
    return judged;
}

// What is done with a part of the path that is not there, or not a folder.
enum class Missing {
    Accept,  // the path's judgement ends there: the worker makes the rest
    Refuse,
    Make,
};

// Makes of one missing name given up after (others removing what was made).
constexpr int kMakeAttempts = 16;

class Walk {
public:
    Walk(uid_t worker, Missing missing, LastFolder last = LastFolder::Judged)
        : worker_(worker), missing_(missing), last_(last) {}

    // From `/`.
    std::optional<UntrustedFolder> from_root() {
        reached_.clear();
        util::UniqueFd root;
        bool path_only = false;
        // Read when it may be, else passed through only.
        for (const int flags : {O_RDONLY | O_DIRECTORY | O_CLOEXEC, O_PATH | O_DIRECTORY | O_CLOEXEC}) {
            root.reset(::open("/", flags));
            path_only = (flags & O_PATH) != 0;
            if (root.valid() || errno != EACCES) break;
        }
        struct stat status {};
        if (!root.valid() || ::fstat(root.get(), &status) != 0) return unreadable("/");
        if (auto problem = judge_entry("/", root.get(), status, worker_)) return problem;
        reached_.push_back({std::move(root), "/", path_only});
        return std::nullopt;
    }

    // From a folder judged already (its descriptor duplicated).
    std::optional<UntrustedFolder> from(const JudgedFolder& folder) {
        reached_.clear();
        util::UniqueFd held(::fcntl(folder.fd.get(), F_DUPFD_CLOEXEC, 0));
        if (!held.valid()) return unreadable(folder.path.string());
        reached_.push_back({std::move(held), folder.path.string(), false});
        return std::nullopt;
    }

    // Walks the names of `path` from where the walk stands. Nothing when the
    // walk ended well: at the folder, or, when missing parts are accepted,
    // where the rest is missing or not a folder.
    std::optional<UntrustedFolder> walk(std::string_view path) {
        push_front_names(pending_, path);
        int makes = 0;
        while (!pending_.empty()) {
            const std::string name = std::move(pending_.front());
            pending_.pop_front();
            if (name == "..") {
                if (auto problem = up()) return problem;
                continue;
            }
            const Reached& here = reached_.back();
            const std::string entry = joined(here.path, name);
            bool path_only = false;
            util::UniqueFd fd(::openat(here.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!fd.valid() && (errno == ELOOP || errno == ENOTDIR || errno == EACCES)) {
                // A link, something that is not a folder, or a folder the
                // worker may only pass through: looked at, not opened.
                path_only = errno == EACCES;
                fd.reset(::openat(here.fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            }
            struct stat status {};
            if (!fd.valid() || ::fstat(fd.get(), &status) != 0) {
                if (errno != ENOENT) return unreadable(entry);
                if (missing_ == Missing::Accept) return finish_early();
                if (missing_ == Missing::Refuse) {
                    return UntrustedFolder{.folder = entry,
                                           .why = "does not exist",
                                           .fix = fmt::format("make the folder {} (mode 0755, owned by root)", entry),
                                           .unusable = true,
                                           .missing = true};
                }
                if (++makes > kMakeAttempts) {
                    errno = EAGAIN;
                    return cannot_make(entry);
                }
                // Made beneath the folder held and judged, then opened and judged as the rest.
                if (::mkdirat(here.fd.get(), name.c_str(), 0755) == 0) {
                    made_ = entry;
                } else if (errno != EEXIST) {
                    return cannot_make(entry);
                }
                pending_.push_front(name);
                continue;
            }
            if (!S_ISDIR(status.st_mode) && !S_ISLNK(status.st_mode)) {
                // Not a folder: said where the path's use is judged.
                if (missing_ == Missing::Accept) return finish_early();
                return UntrustedFolder{.folder = entry,
                                       .status_known = true,
                                       .owner = status.st_uid,
                                       .group = status.st_gid,
                                       .mode = static_cast<mode_t>(status.st_mode & 07777),
                                       .why = "is not a folder",
                                       .fix = fmt::format("remove {} or choose another folder", entry),
                                       .unusable = true};
            }
            makes = 0;
            const bool last = S_ISDIR(status.st_mode) && pending_.empty();
            if (auto problem = judge_entry(entry, fd.get(), status, worker_,
                                           last && last_ == LastFolder::OthersMayWrite)) {
                if (made_ == entry && !owner_trusted(status.st_uid, worker_)) return squashed(std::move(*problem));
                return problem;
            }
            made_.clear();
            if (S_ISDIR(status.st_mode)) {
                reached_.push_back({std::move(fd), entry, path_only});
                continue;
            }
            if (++links_ > kLinkLimit) {
                return UntrustedFolder{.folder = entry,
                                       .why = fmt::format("leads through more than {} links", kLinkLimit),
                                       .fix = fmt::format("make {} lead to the cache through fewer links", entry)};
            }
            if (on_process_files(here.fd.get())) {
                // A link of the kernel's process files (/proc/<pid>/root,
                // /proc/<pid>/cwd) names no path that can be walked from here:
                // its text is the path inside that process's own root. The
                // kernel follows it; what it leads to is judged as any folder.
                if (auto problem = follow_through_kernel(name, entry)) return problem;
                continue;
            }
            std::string target(PATH_MAX, '\0');
            const ssize_t length = ::readlinkat(fd.get(), "", target.data(), target.size());
            if (length < 0) return unreadable(entry);
            target.resize(static_cast<std::size_t>(length));
            // The target is walked from `/`, or from the link's own folder.
            if (target.starts_with('/')) {
                if (auto problem = from_root()) return problem;
            }
            push_front_names(pending_, target);
        }
        return std::nullopt;
    }

    // The folder the walk ended at, readable.
    std::expected<JudgedFolder, UntrustedFolder> folder() {
        Reached& last = reached_.back();
        if (last.path_only) {
            errno = EACCES;
            return std::unexpected(unreadable(last.path));
        }
        return JudgedFolder{std::move(last.fd), last.path};
    }

private:
    struct Reached {
        util::UniqueFd fd;
        std::string path;
        bool path_only = false;  // an O_PATH descriptor: passed through, not read
    };

    // "..": back to the folder before, as the kernel's lookup does (never
    // above `/`). Above the folder a walk started from, its parent is
    // opened through the descriptor and judged; at `/` (its own parent) the
    // walk stays.
    std::optional<UntrustedFolder> up() {
        if (reached_.size() > 1) {
            reached_.pop_back();
            return std::nullopt;
        }
        const Reached& here = reached_.back();
        std::string above = std::filesystem::path(here.path).parent_path().string();
        if (above.empty()) above = "/";
        util::UniqueFd fd(::openat(here.fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat status {};
        struct stat current {};
        if (!fd.valid() || ::fstat(fd.get(), &status) != 0 || ::fstat(here.fd.get(), &current) != 0) {
            return unreadable(above);
        }
        if (status.st_dev == current.st_dev && status.st_ino == current.st_ino) return std::nullopt;
        if (auto problem = judge_entry(above, fd.get(), status, worker_)) return problem;
        reached_.back() = {std::move(fd), above, false};
        return std::nullopt;
    }

    static bool on_process_files(int folder) {
        struct statfs about {};
        constexpr decltype(about.f_type) kProcessFiles = 0x9fa0;  // the kernel's /proc
        return ::fstatfs(folder, &about) == 0 && about.f_type == kProcessFiles;
    }

    // `name`, a link in the folder the walk stands at, opened as the kernel
    // follows it, and the folder it leads to judged and held under `entry`.
    std::optional<UntrustedFolder> follow_through_kernel(const std::string& name, const std::string& entry) {
        const int at = reached_.back().fd.get();
        bool path_only = false;
        util::UniqueFd fd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd.valid() && errno == EACCES) {
            path_only = true;
            fd.reset(::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        }
        struct stat status {};
        if (!fd.valid() || ::fstat(fd.get(), &status) != 0) return unreadable(entry);
        if (auto problem = judge_entry(entry, fd.get(), status, worker_,
                                       pending_.empty() && last_ == LastFolder::OthersMayWrite)) {
            return problem;
        }
        reached_.push_back({std::move(fd), entry, path_only});
        return std::nullopt;
    }

    std::optional<UntrustedFolder> finish_early() {
        pending_.clear();
        return std::nullopt;
    }

    // The folder the walk made itself came out another user's: the file
    // system gives the worker's creations to that user (an NFS export that
    // squashes root), so no chown by the worker can make it root's.
    static UntrustedFolder squashed(UntrustedFolder made) {
        made.why = fmt::format("was made by the worker, but the file system gives what the worker makes to uid {} "
                               "(an export that squashes root)",
                               made.owner);
        made.fix = fmt::format("export that file system to this host with no_root_squash, or choose a folder on a "
                               "file system that keeps root's ownership, then remove {}",
                               made.folder);
        made.unusable = true;
        return made;
    }

    static UntrustedFolder cannot_make(const std::string& entry) {
        return UntrustedFolder{.folder = entry,
                               .why = fmt::format("cannot be made: {}", std::generic_category().message(errno)),
                               .fix = fmt::format("make the folder {} (mode 0755, owned by root)", entry),
                               .unusable = true};
    }

    uid_t worker_;
    Missing missing_;
    LastFolder last_;
    // The entry the walk made last and has not judged yet.
    std::string made_;
    // The folders reached so far, the first one at the start.
    std::vector<Reached> reached_;
    std::deque<std::string> pending_;
    int links_ = 0;
};

std::filesystem::path whole_path(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path whole = std::filesystem::absolute(path, error);
    return error ? path : whole;
}

}  // namespace

std::optional<UntrustedFolder> judge_path_entry(const std::string& entry, const struct stat& status, uid_t worker) {
    return judge_entry(entry, -1, status, worker);
}

std::optional<UntrustedFolder> path_trust_problem(const std::filesystem::path& path, uid_t worker) {
    Walk walk(worker, Missing::Accept);
    if (auto problem = walk.from_root()) return problem;
    return walk.walk(whole_path(path).native());
}

std::expected<JudgedFolder, UntrustedFolder> open_judged_folder(const std::filesystem::path& path, MakeMissing make,
                                                                uid_t worker, LastFolder last) {
    Walk walk(worker, make == MakeMissing::Yes ? Missing::Make : Missing::Refuse, last);
    if (auto problem = walk.from_root()) return std::unexpected(std::move(*problem));
    if (auto problem = walk.walk(whole_path(path).native())) return std::unexpected(std::move(*problem));
    return walk.folder();
}

std::expected<JudgedFolder, UntrustedFolder> open_judged_child(const JudgedFolder& parent, std::string_view name,
                                                               MakeMissing make, uid_t worker, LastFolder last) {
    if (!util::is_plain_entry_name(name)) {
        return std::unexpected(UntrustedFolder{
            .folder = joined(parent.path.string(), name),
            .why = "is not one entry name",
            .fix = "name one folder",
            .unusable = true});
    }
    Walk walk(worker, make == MakeMissing::Yes ? Missing::Make : Missing::Refuse, last);
    if (auto problem = walk.from(parent)) return std::unexpected(std::move(*problem));
    if (auto problem = walk.walk(name)) return std::unexpected(std::move(*problem));
    return walk.folder();
}

}  // namespace tamber_worker::node
