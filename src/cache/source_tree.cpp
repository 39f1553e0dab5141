#include "cache/source_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "cache/hub_layout.hpp"
#include "util/saturating.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace tamber_worker::cache {

namespace {

CopyError refusal(std::string text) { return {CopyError::Kind::Message, std::move(text), {}}; }

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// The repository itself in texts.
std::string named(const std::string& path) { return path.empty() ? std::string("the repository folder") : path; }

EntryKind kind_of_mode(mode_t mode) {
    if (S_ISDIR(mode)) return EntryKind::Folder;
    if (S_ISLNK(mode)) return EntryKind::Link;
    if (S_ISREG(mode)) return EntryKind::File;
    return EntryKind::Other;
}

// Opens `name` below `parent` as a folder without following a link; the
// error names `shown` and says what stood in the way.
std::expected<util::UniqueFd, CopyError> open_folder_at(int parent, const char* name, std::string_view what,
                                                        const std::string& shown) {
    util::UniqueFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid()) return fd;
    const int error = errno;
    if (error == ELOOP || error == ENOTDIR) {
        // O_DIRECTORY answers ENOTDIR for a link too: which of the two it is.
        struct stat status {};
        const bool link = error == ELOOP || (::fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                                             S_ISLNK(status.st_mode));
        return std::unexpected(refusal(
            fmt::format("refusing {} {}: {}", what, shown, link ? "it is a symbolic link" : "it is not a folder")));
    }
    return std::unexpected(refusal(fmt::format("cannot open {} {}: {}", what, shown, system_text(error))));
}

}  // namespace

CopyError unsupported_entry(std::string_view display_path) {
    return refusal(fmt::format("unsupported entry {}: only directories, regular files and symbolic links are copied",
                               display_path));
}

std::expected<SourceFolder, CopyError> SourceFolder::open_repository(const fs::path& repo) {
    fs::path normal = repo.lexically_normal();
    if (!normal.has_filename() && normal.has_parent_path()) normal = normal.parent_path();
    const fs::path hub = normal.parent_path();
    const std::string repo_name = normal.filename().native();
    if (repo_name.empty() || repo_name == "." || repo_name == ".." || hub.filename().empty() ||
        hub.filename() == "." || hub.filename() == "..") {
        // No hub folder above it to judge: the path as it leads.
        return open_root(repo);
    }
    // The operator's configured root may be reached through links.
    const fs::path root = hub.parent_path();
    const util::UniqueFd root_fd(::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd.valid()) {
        return std::unexpected(refusal(fmt::format("cannot open {}: {}", root.string(), system_text(errno))));
    }
    auto hub_fd = open_folder_at(root_fd.get(), hub.filename().c_str(), "hub folder", hub.string());
    if (!hub_fd) return std::unexpected(std::move(hub_fd.error()));
    auto repo_fd = open_folder_at(hub_fd->get(), repo_name.c_str(), "repository folder", normal.string());
    if (!repo_fd) return std::unexpected(std::move(repo_fd.error()));
    return SourceFolder(std::move(*repo_fd), {}, 0, std::make_shared<const std::string>(normal.native()));
}

std::expected<SourceFolder, CopyError> SourceFolder::open_root(const fs::path& root) {
    util::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(refusal(fmt::format("cannot open {}: {}", root.string(), system_text(errno))));
    return SourceFolder(std::move(fd), {}, 0, std::make_shared<const std::string>(root.native()));
}

std::expected<SourceFolder, CopyError> SourceFolder::open_own(const fs::path& folder) {
    fs::path normal = folder.lexically_normal();
    if (!normal.has_filename() && normal.has_parent_path()) normal = normal.parent_path();
    const std::string name = normal.filename().native();
    if (name.empty() || name == "." || name == "..") return open_root(folder);
    const fs::path parent = normal.parent_path();
    const util::UniqueFd parent_fd(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent_fd.valid()) {
        return std::unexpected(refusal(fmt::format("cannot open {}: {}", parent.string(), system_text(errno))));
    }
    auto fd = open_folder_at(parent_fd.get(), name.c_str(), "folder", normal.string());
    if (!fd) return std::unexpected(std::move(fd.error()));
    return SourceFolder(std::move(*fd), {}, 0, std::make_shared<const std::string>(normal.native()));
}

std::string SourceFolder::child(std::string_view name) const {
    if (path_.empty()) return std::string(name);
    std::string path;
    path.reserve(path_.size() + 1 + name.size());
    path.append(path_).append(1, '/').append(name);
    return path;
}

std::string SourceFolder::display(std::string_view name) const { return fmt::format("{}/{}", *root_, child(name)); }

std::expected<SourceFolder, CopyError> SourceFolder::folder(std::string_view name) const {
    std::string path = child(name);
    if (depth_ + 1 > kCopyDepthLimit) {
        return std::unexpected(refusal(fmt::format("source tree too deep: {} lies more than {} folders below the repository",
                                                   path, kCopyDepthLimit)));
    }
    const std::string own(name);
    util::UniqueFd fd(::openat(fd_.get(), own.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        const int error = errno;
        if (error == ELOOP || error == ENOTDIR) {
            return std::unexpected(refusal(fmt::format(
                "refusing {}: it is no longer a folder (a link or a file took its place while the repository was read)",
                path)));
        }
        return std::unexpected(refusal(fmt::format("cannot open folder {}: {}", path, system_text(error))));
    }
    return SourceFolder(std::move(fd), std::move(path), depth_ + 1, root_);
}

std::expected<SourceFile, CopyError> SourceFolder::file(std::string_view name) const {
    const std::string own(name);
    SourceFile opened;
    opened.fd.reset(::openat(fd_.get(), own.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!opened.fd.valid()) {
        const int error = errno;
        if (error == ELOOP) {
            return std::unexpected(refusal(fmt::format(
                "refusing {}: a symbolic link took the place of a file while the repository was read", child(name))));
        }
        return std::unexpected(refusal(fmt::format("cannot open file {}: {}", child(name), system_text(error))));
    }
    if (::fstat(opened.fd.get(), &opened.status) != 0) {
        return std::unexpected(refusal(fmt::format("cannot read file {}: {}", child(name), system_text(errno))));
    }
    if (!S_ISREG(opened.status.st_mode)) return std::unexpected(unsupported_entry(display(name)));
    return opened;
}

std::expected<std::string, CopyError> SourceFolder::link(std::string_view name) const {
    const std::string own(name);
    std::string target(kLinkTargetLimit + 1, '\0');
    const ssize_t length = ::readlinkat(fd_.get(), own.c_str(), target.data(), target.size());
    if (length < 0) {
        const int error = errno;
        if (error == EINVAL) {
            return std::unexpected(refusal(fmt::format(
                "refusing {}: it is no longer a symbolic link (something else took its place while the repository was read)",
                child(name))));
        }
        return std::unexpected(refusal(fmt::format("cannot read symbolic link {}: {}", child(name), system_text(error))));
    }
    target.resize(static_cast<std::size_t>(length));
    return target;
}

std::expected<std::vector<SourceEntry>, CopyError> SourceFolder::entries() const {
    auto failed = [this](int error) {
        return std::unexpected(refusal(fmt::format("cannot list {}: {}", named(path_), system_text(error))));
    };
    const int copy = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return failed(errno);
    DIR* listing = ::fdopendir(copy);
    if (listing == nullptr) {
        const int error = errno;
        ::close(copy);
        return failed(error);
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> owned(listing, &::closedir);
    ::rewinddir(listing);
    std::vector<SourceEntry> found;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            if (errno != 0) return failed(errno);
            break;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        EntryKind kind = EntryKind::Other;
        switch (entry->d_type) {
            case DT_DIR:
                kind = EntryKind::Folder;
                break;
            case DT_LNK:
                kind = EntryKind::Link;
                break;
            case DT_REG:
                kind = EntryKind::File;
                break;
            case DT_UNKNOWN: {
                struct stat status {};
                if (::fstatat(fd_.get(), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
                    const int error = errno;
                    return std::unexpected(
                        refusal(fmt::format("cannot read {}: {}", child(name), system_text(error))));
                }
                kind = kind_of_mode(status.st_mode);
                break;
            }
            default:
                break;
        }
        found.push_back({std::string(name), kind});
    }
    return found;
}

namespace {

std::expected<void, CopyError> read_shape_at(const SourceFolder& dir, TreeShape& shape,
                                             std::map<std::string, std::uint64_t>* sizes) {
    auto entries = dir.entries();
    if (!entries) return std::unexpected(std::move(entries.error()));
    for (const SourceEntry& entry : *entries) {
        std::string path = dir.child(entry.name);
        switch (entry.kind) {
            case EntryKind::Folder: {
                auto below = dir.folder(entry.name);
                if (!below) return std::unexpected(std::move(below.error()));
                shape.directories.insert(std::move(path));
                if (auto read = read_shape_at(*below, shape, sizes); !read) return read;
                break;
            }
            case EntryKind::Link: {
                auto target = dir.link(entry.name);
                if (!target) return std::unexpected(std::move(target.error()));
                shape.links.emplace(std::move(path), std::move(*target));
                break;
            }
            case EntryKind::File:
                if (sizes != nullptr) {
                    struct stat status {};
                    if (::fstatat(dir.fd(), entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISREG(status.st_mode)) {
                        (*sizes)[path] = static_cast<std::uint64_t>(status.st_size);
                    }
                }
                shape.files.insert(std::move(path));
                break;
            case EntryKind::Other:
                shape.files.insert(std::move(path));
                break;
        }
    }
    return {};
}

using InodeSet = std::set<std::pair<dev_t, ino_t>>;

std::uint64_t bytes_below(const SourceFolder& dir, InodeSet& seen) {
    auto entries = dir.entries();
    if (!entries) return 0;
    std::uint64_t total = 0;
    for (const SourceEntry& entry : *entries) {
        if (entry.kind == EntryKind::Folder) {
            if (auto below = dir.folder(entry.name)) total = util::saturating_add(total, bytes_below(*below, seen));
        } else if (entry.kind == EntryKind::File) {
            struct stat status {};
            if (::fstatat(dir.fd(), entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) {
                continue;
            }
            if (seen.emplace(status.st_dev, status.st_ino).second) {
                total = util::saturating_add(total, static_cast<std::uint64_t>(status.st_size));
            }
        }
    }
    return total;
}

}  // namespace

std::expected<TreeShape, CopyError> read_tree_shape(const SourceFolder& root,
                                                    std::map<std::string, std::uint64_t>* sizes) {
    TreeShape shape;
    if (auto read = read_shape_at(root, shape, sizes); !read) return std::unexpected(std::move(read.error()));
    return shape;
}

std::expected<TreeShape, CopyError> read_tree_shape(const fs::path& root) {
    auto opened = SourceFolder::open_root(root);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return read_tree_shape(*opened);
}

std::optional<std::string> read_ref_revision(const SourceFolder& repo) {
    auto refs = repo.folder("refs");
    if (!refs) return std::nullopt;
    auto entries = refs->entries();
    if (!entries) return std::nullopt;
    std::vector<std::string> names;
    for (SourceEntry& entry : *entries) {
        if (util::is_valid_utf8(entry.name)) names.push_back(std::move(entry.name));
    }
    if (names.empty()) return std::nullopt;
    std::ranges::sort(names);
    const std::string chosen = std::ranges::find(names, "main") != names.end() ? "main" : names.front();
    auto file = refs->file(chosen);
    if (!file || file->status.st_size > 4096) return std::nullopt;
    std::string content(static_cast<std::size_t>(file->status.st_size), '\0');
    std::size_t have = 0;
    while (have < content.size()) {
        const ssize_t got = ::read(file->fd.get(), content.data() + have, content.size() - have);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        have += static_cast<std::size_t>(got);
    }
    content.resize(have);
    if (!util::is_valid_utf8(content)) return std::nullopt;
    const std::string_view revision = util::trim_white_space(content);
    if (!is_revision_text(revision)) return std::nullopt;
    return std::string(revision);
}

std::uint64_t source_tree_bytes(const SourceFolder& folder) {
    InodeSet seen;
    return bytes_below(folder, seen);
}

// ---------------------------------------------------------------------------
// The judgement of links

LinkResolution resolve_link(const TreeShape& shape, const std::string& link_path) {
    using Outcome = LinkResolution::Outcome;
    LinkResolution resolution;
    const auto link = shape.links.find(link_path);
    if (link == shape.links.end()) return resolution;
    // The folder reached so far, physical (every link in it resolved), as a
    // path and the lengths it had before each component. `up` counts the
    // folders above the repository the resolution stands in (0: inside);
    // there only the names of `shape.above` lead back in.
    const std::size_t slash = link_path.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : link_path.substr(0, slash);
    std::vector<std::size_t> before;
    for (std::size_t at = 0; !folder.empty() && at != std::string::npos; at = folder.find('/', at + 1)) {
        before.push_back(at);
    }
    std::size_t up = 0;
    std::vector<std::string_view> pending;  // reversed: the next component is last
    unsigned hops = 1;
    auto fail = [&resolution](Outcome outcome) {
        resolution.outcome = outcome;
        resolution.path.clear();
        return resolution;
    };
    // A target the kernel would not even store (PATH_MAX) is never followed.
    auto expand = [&pending](std::string_view target) {
        if (target.empty() || target.size() >= kLinkTargetLimit || target.front() == '/') return false;
        const std::size_t mark = pending.size();
        for (std::size_t start = 0; start <= target.size();) {
            const std::size_t end = std::min(target.find('/', start), target.size());
            pending.push_back(target.substr(start, end - start));
            start = end + 1;
        }
        std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(mark), pending.end());
        return true;
    };
    auto refused = [](std::string_view target) {
        return !target.empty() && target.front() == '/' ? Outcome::Leaves : Outcome::Broken;
    };
    if (!expand(link->second)) return fail(refused(link->second));
    while (!pending.empty()) {
        const std::string_view component = pending.back();
        pending.pop_back();
        const bool more = !pending.empty();
        if (component.empty() || component == ".") continue;
        if (component.size() > kLinkNameLimit) return fail(Outcome::Broken);
        if (up > 0) {
            // Above the repository: only the way back in by name stays inside.
            if (component == "..") {
                if (up >= shape.above.size()) return fail(Outcome::Leaves);
                ++up;
            } else if (component == shape.above[up - 1]) {
                --up;
            } else {
                return fail(Outcome::Leaves);
            }
            continue;
        }
        if (component == "..") {
            if (before.empty()) {
                if (shape.above.empty()) return fail(Outcome::Leaves);
                up = 1;
                continue;
            }
            folder.resize(before.back());
            before.pop_back();
            continue;
        }
        before.push_back(folder.size());
        if (!folder.empty()) folder += '/';
        folder += component;
        if (const auto nested = shape.links.find(folder); nested != shape.links.end()) {
            if (++hops > kLinkHopLimit) return fail(Outcome::Loop);
            const std::string_view target = nested->second;
            folder.resize(before.back());
            before.pop_back();
            if (!expand(target)) return fail(refused(target));
        } else if (shape.directories.contains(folder)) {
            continue;
        } else if (shape.files.contains(folder)) {
            if (more) return fail(Outcome::Broken);
        } else {
            return fail(Outcome::Missing);
        }
    }
    if (up > 0) return fail(Outcome::Leaves);
    resolution.path = std::move(folder);
    return resolution;
}

std::optional<std::string> link_problem(const TreeShape& shape, const std::string& link_path) {
    const auto link = shape.links.find(link_path);
    if (link == shape.links.end()) return std::nullopt;
    const std::string& target = link->second;
    switch (resolve_link(shape, link_path).outcome) {
        case LinkResolution::Outcome::Inside:
            return std::nullopt;
        case LinkResolution::Outcome::Leaves:
            if (!target.empty() && target.front() == '/') {
                return fmt::format(
                    "refusing symbolic link {} -> {}: an absolute target would reach outside the repository", link_path,
                    target);
            }
            return fmt::format("refusing symbolic link {} -> {}: its target leaves the repository", link_path, target);
        case LinkResolution::Outcome::Loop:
            return fmt::format("refusing symbolic link {} -> {}: its target follows more than {} links", link_path,
                               target, kLinkHopLimit);
        case LinkResolution::Outcome::Missing:
            return fmt::format(
                "refusing symbolic link {} -> {}: its target does not exist in the repository (a dangling link)",
                link_path, target);
        case LinkResolution::Outcome::Broken:
            break;
    }
    return fmt::format("refusing symbolic link {} -> {}: its target does not resolve (a file used as a folder, an "
                       "empty target, or an overlong target or name)",
                       link_path, target);
}

std::optional<LinkRefusal> first_refused_link(const TreeShape& shape) {
    for (const auto& [path, target] : shape.links) {
        if (auto problem = link_problem(shape, path)) return LinkRefusal{path, std::move(*problem)};
    }
    return std::nullopt;
}

std::optional<std::string> link_target_problem(std::string_view link_path, std::string_view target) {
    TreeShape shape;
    const std::string path(link_path);
    shape.links.emplace(path, std::string(target));
    // The folders of the link and of its target's text exist, its last
    // component is a file: only the text is judged.
    std::vector<std::string> folder;
    auto add = [&shape, &folder] {
        std::string joined;
        for (const std::string& name : folder) {
            if (!joined.empty()) joined += '/';
            joined += name;
            shape.directories.insert(joined);
        }
        return joined;
    };
    for (std::size_t start = 0, end = 0; (end = path.find('/', start)) != std::string::npos; start = end + 1) {
        folder.push_back(path.substr(start, end - start));
    }
    add();
    std::vector<std::string> components;
    for (std::size_t start = 0; start <= target.size();) {
        const std::size_t end = std::min(target.find('/', start), target.size());
        components.emplace_back(target.substr(start, end - start));
        start = end + 1;
    }
    for (std::size_t index = 0; index < components.size(); ++index) {
        const std::string& component = components[index];
        if (component.empty() || component == ".") continue;
        if (component == "..") {
            if (folder.empty()) break;
            folder.pop_back();
            continue;
        }
        folder.push_back(component);
        const std::string joined = add();
        if (index + 1 == components.size() && joined != path) {
            shape.directories.erase(joined);
            shape.files.insert(joined);
        }
    }
    return link_problem(shape, path);
}

}  // namespace tamber_worker::cache
