#include "node/path_trust.hpp"

#include <fcntl.h>
#include <limits.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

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
    return fmt::format("{}{} {}: only root or the worker's user may change the folders on the path to a cache; fix: {}",
                       folder, status, why, fix);
}

std::optional<UntrustedFolder> judge_path_entry(const std::string& entry, const struct stat& status, uid_t worker) {
    UntrustedFolder judged{.folder = entry,
                           .status_known = true,
                           .owner = status.st_uid,
                           .group = status.st_gid,
                           .mode = static_cast<mode_t>(status.st_mode & 07777)};
    // Whoever owns an entry can change it (a folder's modes, a link's place).
    if (!owner_trusted(status.st_uid, worker)) {
        judged.why = fmt::format("is owned by uid {}", status.st_uid);
        judged.fix = fmt::format("chown {}root {}", S_ISLNK(status.st_mode) ? "-h " : "", entry);
        return judged;
    }
    if (!S_ISDIR(status.st_mode)) return std::nullopt;
    // Sticky: others may add names but not rename or remove root's.
    if ((status.st_mode & S_ISVTX) != 0) return std::nullopt;
    const bool by_group = (status.st_mode & S_IWGRP) != 0 && status.st_gid != 0;
    const bool by_others = (status.st_mode & S_IWOTH) != 0;
    if (!by_group && !by_others) return std::nullopt;
    if (by_group && by_others) {
        judged.why = fmt::format("is writable by group {} and by others", status.st_gid);
    } else if (by_group) {
        judged.why = fmt::format("is writable by group {}", status.st_gid);
    } else {
        judged.why = "is writable by others";
    }
    const std::string_view who = by_group && by_others ? "go" : by_group ? "g" : "o";
    judged.fix = fmt::format("chmod {}-w {}, or chmod +t {}", who, entry, entry);
    return judged;
}

std::optional<UntrustedFolder> path_trust_problem(const std::filesystem::path& path, uid_t worker) {
    std::error_code error;
    std::filesystem::path whole = std::filesystem::absolute(path, error);
    if (error) whole = path;

    struct Folder {
        util::UniqueFd fd;
        std::string path;
    };
    // The folders reached so far, `/` first: ".." goes back to the one before,
    // as the kernel's lookup does (never above `/`).
    std::vector<Folder> reached;
    // Back to `/` (at the start, and for a link's whole-path target).
    const auto from_root = [&reached, worker]() -> std::optional<UntrustedFolder> {
        reached.clear();
        util::UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat status {};
        if (!root.valid() || ::fstat(root.get(), &status) != 0) return unreadable("/");
        if (auto problem = judge_path_entry("/", status, worker)) return problem;
        reached.push_back({std::move(root), "/"});
        return std::nullopt;
    };
    if (auto problem = from_root()) return problem;

    std::deque<std::string> pending;
    push_front_names(pending, whole.native());
    int links = 0;
    while (!pending.empty()) {
        const std::string name = std::move(pending.front());
        pending.pop_front();
        if (name == "..") {
            if (reached.size() > 1) reached.pop_back();
            continue;
        }
        const Folder& here = reached.back();
        const std::string entry = joined(here.path, name);
        util::UniqueFd fd(::openat(here.fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat status {};
        if (!fd.valid() || ::fstat(fd.get(), &status) != 0) {
            // What is not there yet the worker makes; the folder it is made in was judged.
            if (errno == ENOENT) return std::nullopt;
            return unreadable(entry);
        }
        if (!S_ISDIR(status.st_mode) && !S_ISLNK(status.st_mode)) {
            // Not a folder: the path cannot serve, which is said elsewhere.
            return std::nullopt;
        }
        if (auto problem = judge_path_entry(entry, status, worker)) return problem;
        if (S_ISDIR(status.st_mode)) {
            reached.push_back({std::move(fd), entry});
            continue;
        }
        if (++links > kLinkLimit) {
            return UntrustedFolder{.folder = entry,
                                   .why = fmt::format("leads through more than {} links", kLinkLimit),
                                   .fix = fmt::format("make {} lead to the cache through fewer links", entry)};
        }
        std::string target(PATH_MAX, '\0');
        const ssize_t length = ::readlinkat(fd.get(), "", target.data(), target.size());
        if (length < 0) return unreadable(entry);
        target.resize(static_cast<std::size_t>(length));
        // The target is walked from `/`, or from the link's own folder.
        if (target.starts_with('/')) {
            if (auto problem = from_root()) return problem;
        }
        push_front_names(pending, target);
    }
    return std::nullopt;
}

}  // namespace tamber_worker::node
