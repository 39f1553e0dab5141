#include "cache/cache_copy.hpp"

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "cache/hub_layout.hpp"
#include "cache/ownership_marker.hpp"
#include "util/log.hpp"
#include "util/bandwidth_limiter.hpp"
#include "util/saturating.hpp"
#include "util/white_space.hpp"
#include "util/unique_fd.hpp"

namespace tamber_worker::cache {

namespace {

const log::Target cache_copy_logger{"tamber_worker::cache::copy"};


CopyError io_error(std::error_code error) { return {CopyError::Kind::Io, {}, error}; }
CopyError context_error(std::string context, std::error_code error) {
    return {CopyError::Kind::Context, std::move(context), error};
}
CopyError message_error(std::string text) { return {CopyError::Kind::Message, std::move(text), {}}; }
CopyError cancelled_error() { return {CopyError::Kind::Cancelled, {}, {}}; }
std::error_code last_system_error() { return {errno, std::generic_category()}; }

std::string child_path(std::string_view prefix, const std::string& name) {
    return prefix.empty() ? name : fmt::format("{}/{}", prefix, name);
}

using Descriptor = util::UniqueFd;

[[nodiscard]] std::expected<void, std::error_code> write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_system_error());
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return {};
}

// The entry's type, links not followed; none when it cannot be read.
std::optional<fs::file_type> entry_type(const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (error || status.type() == fs::file_type::not_found) return std::nullopt;
    return status.type();
}

// The names in a directory, in listing order.
std::expected<std::vector<std::string>, std::error_code> list_names(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        names.push_back(it->path().filename().native());
    }
    if (error) return std::unexpected(error);
    return names;
}

// Recreates the link at `destination` with the target text the tree was
// judged with, replacing whatever lies there; a link whose text changed
// since is refused.
std::expected<void, CopyError> recreate_link(const fs::path& source, const fs::path& destination,
                                             const std::string& link_path, const TreeShape& shape) {
    std::error_code error;
    const fs::path target = fs::read_symlink(source, error);
    if (error) return std::unexpected(io_error(error));
    const auto judged = shape.links.find(link_path);
    if (judged == shape.links.end() || judged->second != target.native()) {
        return std::unexpected(message_error(fmt::format(
            "refusing symbolic link {} -> {}: it changed while the repository was copied", link_path, target.native())));
    }
    if (auto problem = link_problem(shape, link_path)) return std::unexpected(message_error(std::move(*problem)));
    if (entry_type(destination) == fs::file_type::directory) {
        fs::remove_all(destination, error);
    } else {
        fs::remove(destination, error);
    }
    fs::create_symlink(target, destination, error);
    if (error) return std::unexpected(io_error(error));
    return {};
}

std::expected<void, CopyError> read_shape_at(const fs::path& dir, const std::string& prefix, unsigned depth,
                                             TreeShape& shape) {
    if (depth > kCopyDepthLimit) return std::unexpected(message_error("source tree too deep"));
    auto names = list_names(dir);
    if (!names) return std::unexpected(io_error(names.error()));
    for (const std::string& name : *names) {
        const fs::path entry = dir / name;
        const std::string path = child_path(prefix, name);
        const auto type = entry_type(entry);
        if (type == fs::file_type::directory) {
            shape.directories.insert(path);
            if (auto below = read_shape_at(entry, path, depth + 1, shape); !below) return below;
        } else if (type == fs::file_type::symlink) {
            std::error_code error;
            const fs::path target = fs::read_symlink(entry, error);
            if (error) return std::unexpected(io_error(error));
            shape.links.emplace(path, target.native());
        } else if (type) {
            shape.files.insert(path);
        }
    }
    return {};
}

// The shape of `root` with every link judged; the error names the first link
// that leads out.
std::expected<TreeShape, CopyError> judged_tree_shape(const fs::path& root) {
    auto shape = read_tree_shape(root);
    if (!shape) return shape;
    if (auto refused = first_refused_link(*shape)) return std::unexpected(message_error(std::move(refused->problem)));
    return shape;
}

// The finished copy is judged again from what it holds, so a source changed
// during the copy cannot leave a link leading out: such a link is removed.
std::expected<void, CopyError> judge_copy(const fs::path& copy) {
    auto shape = read_tree_shape(copy);
    if (!shape) return std::unexpected(std::move(shape.error()));
    auto refused = first_refused_link(*shape);
    if (!refused) return {};
    std::error_code ignored;
    fs::remove(copy / refused->path, ignored);
    return std::unexpected(message_error(std::move(refused->problem)));
}

// `path` as a directory of its own: anything else under that name (a link
// planted in a shared root, a file) is removed first, so that a copy never
// writes through a link to somewhere else.
std::expected<void, std::error_code> make_real_directory(const fs::path& path) {
    std::error_code error;
    const auto type = entry_type(path);
    if (type == fs::file_type::directory) return {};
    if (type) {
        fs::remove_all(path, error);
        if (error) return std::unexpected(error);
    }
    fs::create_directories(path, error);
    if (error) return std::unexpected(error);
    return {};
}

// FIFOs, sockets and devices are never opened: reading one could block for good.
CopyError unsupported_entry(const fs::path& path) {
    return message_error(fmt::format("unsupported entry {}: only directories, regular files and symbolic links are copied",
                                     path.string()));
}

using BlockCheck = std::function<std::expected<void, CopyError>(std::optional<std::uint64_t>)>;

// Copies the bytes of `source` over `destination` (created or truncated,
// mode 0666 before the umask), then gives it the source's permission bits.
std::expected<void, CopyError> copy_whole_file(const fs::path& source, const fs::path& destination,
                                               const BlockCheck& check) {
    const Descriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!in.valid()) return std::unexpected(io_error(last_system_error()));
    const Descriptor out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!out.valid()) return std::unexpected(io_error(last_system_error()));
    std::vector<char> buffer(kCopyBlockBytes);
    for (;;) {
        if (auto checked = check(std::nullopt); !checked) return checked;
        const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(io_error(last_system_error()));
        }
        if (got == 0) break;
        if (auto written = write_all(out.get(), buffer.data(), static_cast<std::size_t>(got)); !written) {
            return std::unexpected(io_error(written.error()));
        }
        if (auto checked = check(static_cast<std::uint64_t>(got)); !checked) return checked;
    }
    struct stat status {};
    if (::lstat(source.c_str(), &status) != 0 || ::fchmod(out.get(), status.st_mode & 07777) != 0) {
        return std::unexpected(io_error(last_system_error()));
    }
    return {};
}

// A hard link to the source, or its bytes when linking fails; reports the
// linked length through `check`.
std::expected<void, CopyError> link_or_copy_file(const fs::path& source, const fs::path& destination,
                                                 const BlockCheck& check) {
    std::error_code error;
    fs::create_hard_link(source, destination, error);
    if (!error) {
        struct stat status {};
        const std::uint64_t length = ::lstat(source.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
        return check(length);
    }
    return copy_whole_file(source, destination, check);
}

std::expected<void, CopyError> link_tree_at(const fs::path& source, const fs::path& destination,
                                            const LinkContext& context, const std::string& prefix,
                                            const TreeShape& shape) {
    const BlockCheck check = [&context](std::optional<std::uint64_t> bytes) { return link_checkpoint(context, bytes); };
    if (auto checked = check(std::nullopt); !checked) return checked;
    std::error_code error;
    fs::create_directories(destination, error);
    if (error) return std::unexpected(io_error(error));
    auto names = list_names(source);
    if (!names) return std::unexpected(io_error(names.error()));
    for (const std::string& name : *names) {
        if (auto checked = check(std::nullopt); !checked) return checked;
        const fs::path from = source / name;
        const fs::path to = destination / name;
        const std::string path = child_path(prefix, name);
        const auto type = entry_type(from);
        std::expected<void, CopyError> done;
        if (type == fs::file_type::directory) {
            done = link_tree_at(from, to, context, path, shape);
        } else if (type == fs::file_type::symlink) {
            done = recreate_link(from, to, path, shape);
        } else {
            done = link_or_copy_file(from, to, check);
        }
        if (!done) return done;
    }
    return {};
}

// Links the snapshots of revisions the new copy lacks, and the blobs their
// links lead to, from the old repository into the new one. Links that would
// leave the repository are not carried.
std::expected<void, CopyError> carry_other_revisions(const fs::path& old_repo, const fs::path& new_repo) {
    const fs::path old_snapshots = old_repo / "snapshots";
    if (entry_type(old_snapshots) != fs::file_type::directory) return {};
    const BlockCheck no_check = [](std::optional<std::uint64_t>) { return std::expected<void, CopyError>{}; };
    std::set<std::string> blobs;
    // Unreadable: no link is carried.
    const auto old_shape = read_tree_shape(old_repo);

    std::function<std::expected<void, CopyError>(const fs::path&, const fs::path&, const std::string&)> carry;
    carry = [&](const fs::path& from_dir, const fs::path& to_dir, const std::string& prefix)
        -> std::expected<void, CopyError> {
        std::error_code error;
        fs::create_directories(to_dir, error);
        if (error) return std::unexpected(io_error(error));
        auto names = list_names(from_dir);
        if (!names) return std::unexpected(io_error(names.error()));
        for (const std::string& name : *names) {
            const fs::path from = from_dir / name;
            const std::string path = child_path(prefix, name);
            const auto type = entry_type(from);
            if (type == fs::file_type::directory) {
                if (auto done = carry(from, to_dir / name, path); !done) return done;
            } else if (type == fs::file_type::symlink) {
                const fs::path target = fs::read_symlink(from, error);
                if (error || !old_shape) continue;
                const auto judged = old_shape->links.find(path);
                if (judged == old_shape->links.end() || judged->second != target.native()) continue;
                const LinkResolution resolved = resolve_link(*old_shape, path);
                if (resolved.outcome != LinkResolution::Outcome::Inside) continue;
                if (resolved.path.starts_with("blobs/") && resolved.path.find('/', 6) == std::string::npos) {
                    blobs.insert(resolved.path.substr(6));
                }
                fs::create_symlink(target, to_dir / name, error);
                if (error) return std::unexpected(io_error(error));
            } else {
                if (auto done = link_or_copy_file(from, to_dir / name, no_check); !done) return done;
            }
        }
        return {};
    };

    auto revisions = list_names(old_snapshots);
    if (!revisions) return std::unexpected(io_error(revisions.error()));
    for (const std::string& revision : *revisions) {
        const fs::path target = new_repo / "snapshots" / revision;
        if (entry_type(target) || entry_type(old_snapshots / revision) != fs::file_type::directory) continue;
        if (auto done = carry(old_snapshots / revision, target, "snapshots/" + revision); !done) return done;
    }
    for (const std::string& blob : blobs) {
        const fs::path from = old_repo / "blobs" / blob;
        const fs::path to = new_repo / "blobs" / blob;
        if (entry_type(to) || entry_type(from) != fs::file_type::regular) continue;
        std::error_code error;
        fs::create_directories(to.parent_path(), error);
        if (error) return std::unexpected(io_error(error));
        if (auto done = link_or_copy_file(from, to, no_check); !done) return done;
    }
    return {};
}

bool same_directory(const fs::path& first, const fs::path& second) {
    std::error_code error;
    const fs::path a = fs::canonical(first, error);
    if (error) return false;
    const fs::path b = fs::canonical(second, error);
    return !error && a == b;
}

std::optional<std::string> read_identity(const fs::path& path) {
    const Descriptor in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!in.valid()) return std::nullopt;
    std::string text(256, '\0');
    const ssize_t got = ::read(in.get(), text.data(), text.size());
    if (got < 0) return std::nullopt;
    text.resize(static_cast<std::size_t>(got));
    return std::string(util::trim_white_space(text));
}

std::expected<void, std::error_code> write_identity(const fs::path& path, std::string_view revision) {
    const Descriptor out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!out.valid()) return std::unexpected(last_system_error());
    return write_all(out.get(), revision.data(), revision.size());
}

// One regular file of the resumable copy: complete files are skipped,
// shorter ones extended from their length, longer ones copied again; any
// other entry under the file's name is removed first.
std::expected<void, CopyError> copy_file_resumable(const fs::path& source, const fs::path& destination,
                                                   const SharedCopyOptions& options) {
    struct stat source_status {};
    if (::lstat(source.c_str(), &source_status) != 0) return std::unexpected(io_error(last_system_error()));
    const auto size = static_cast<std::uint64_t>(source_status.st_size);
    std::error_code error;
    std::uint64_t have = 0;
    struct stat present {};
    if (::lstat(destination.c_str(), &present) == 0) {
        if (S_ISREG(present.st_mode)) {
            have = static_cast<std::uint64_t>(present.st_size);
        } else {
            fs::remove_all(destination, error);
            if (error) return std::unexpected(io_error(error));
        }
    }
    if (have > size) {
        fs::remove(destination, error);
        if (error) return std::unexpected(io_error(error));
        if (options.progress) options.progress(ProgressUpdate::Discarded, size);
        have = 0;
    }
    if (have == size) return {};

    // Opened without blocking and checked again: an entry swapped for a FIFO
    // or a link since it was listed is refused, never read.
    const Descriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!in.valid()) return std::unexpected(io_error(last_system_error()));
    struct stat opened {};
    if (::fstat(in.get(), &opened) != 0) return std::unexpected(io_error(last_system_error()));
    if (!S_ISREG(opened.st_mode)) return std::unexpected(unsupported_entry(source));
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (have == 0 ? O_TRUNC : 0);
    const Descriptor out(::open(destination.c_str(), flags, 0666));
    if (!out.valid()) return std::unexpected(io_error(last_system_error()));
    const auto offset = static_cast<off_t>(have);
    if (::lseek(in.get(), offset, SEEK_SET) < 0 || ::lseek(out.get(), offset, SEEK_SET) < 0) {
        return std::unexpected(io_error(last_system_error()));
    }
    std::vector<char> buffer(kCopyBlockBytes);
    const std::atomic<bool> never_stop{false};
    const std::atomic<bool>& stop = options.stop != nullptr ? *options.stop : never_stop;
    for (;;) {
        if ((options.cancelled && options.cancelled()) || stop.load()) return std::unexpected(cancelled_error());
        const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(io_error(last_system_error()));
        }
        if (got == 0) break;
        if (options.limiter != nullptr && !options.limiter->acquire_blocking(static_cast<std::uint64_t>(got), stop)) {
            return std::unexpected(cancelled_error());
        }
        if (auto written = write_all(out.get(), buffer.data(), static_cast<std::size_t>(got)); !written) {
            return std::unexpected(io_error(written.error()));
        }
        if (options.progress) options.progress(ProgressUpdate::Received, static_cast<std::uint64_t>(got));
    }
    if (::fsync(out.get()) != 0) return std::unexpected(io_error(last_system_error()));
    return {};
}

std::expected<void, CopyError> copy_tree_at(const fs::path& source, const fs::path& destination,
                                            const SharedCopyOptions& options, unsigned depth, const std::string& prefix,
                                            const TreeShape& shape) {
    if (depth > kCopyDepthLimit) return std::unexpected(message_error("source tree too deep"));
    if (auto made = make_real_directory(destination); !made) return std::unexpected(io_error(made.error()));
    auto names = list_names(source);
    if (!names) return std::unexpected(io_error(names.error()));
    // "refs" goes last: a reader of a repository copied in place never sees a
    // revision whose files are not there yet.
    if (depth == 0) std::stable_partition(names->begin(), names->end(), [](const std::string& name) { return name != "refs"; });
    for (const std::string& name : *names) {
        const fs::path from = source / name;
        const fs::path to = destination / name;
        const std::string path = child_path(prefix, name);
        const auto type = entry_type(from);
        std::expected<void, CopyError> done;
        if (type == fs::file_type::directory) {
            done = copy_tree_at(from, to, options, depth + 1, path, shape);
        } else if (type == fs::file_type::symlink) {
            done = recreate_link(from, to, path, shape);
        } else if (type == fs::file_type::regular) {
            done = copy_file_resumable(from, to, options);
        } else if (type) {
            done = std::unexpected(unsupported_entry(from));
        }
        if (!done) return done;
    }
    return {};
}

}  // namespace

LinkResolution resolve_link(const TreeShape& shape, const std::string& link_path) {
    using Outcome = LinkResolution::Outcome;
    LinkResolution resolution;
    const auto link = shape.links.find(link_path);
    if (link == shape.links.end()) return resolution;
    // The folder reached so far, physical (every link in it resolved), as a
    // path and the lengths it had before each component; its first `real`
    // components exist in the tree, the rest are assumed.
    const std::size_t slash = link_path.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : link_path.substr(0, slash);
    std::vector<std::size_t> before;
    for (std::size_t at = 0; !folder.empty() && at != std::string::npos; at = folder.find('/', at + 1)) {
        before.push_back(at);
    }
    std::size_t real = before.size();
    std::vector<std::string_view> pending;  // reversed: the next component is last
    std::set<std::string> assumed;
    unsigned hops = 1;
    auto broken = [&resolution](Outcome outcome) {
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
    auto refusal = [](std::string_view target) {
        return !target.empty() && target.front() == '/' ? Outcome::Leaves : Outcome::Broken;
    };
    if (!expand(link->second)) return broken(refusal(link->second));
    while (!pending.empty()) {
        const std::string_view component = pending.back();
        pending.pop_back();
        const bool more = !pending.empty();
        if (component.empty() || component == ".") continue;
        if (component == "..") {
            if (before.empty()) return broken(Outcome::Leaves);
            folder.resize(before.back());
            before.pop_back();
            real = std::min(real, before.size());
            continue;
        }
        if (component.size() > kLinkNameLimit) return broken(Outcome::Broken);
        before.push_back(folder.size());
        if (!folder.empty()) folder += '/';
        folder += component;
        if (real + 1 != before.size()) continue;  // below an assumed folder
        if (const auto nested = shape.links.find(folder); nested != shape.links.end()) {
            if (++hops > kLinkHopLimit) return broken(Outcome::Loop);
            const std::string_view target = nested->second;
            folder.resize(before.back());
            before.pop_back();
            if (!expand(target)) return broken(refusal(target));
        } else if (shape.directories.contains(folder)) {
            ++real;
        } else if (shape.files.contains(folder)) {
            if (more) return broken(Outcome::Broken);
            ++real;
        } else if (assumed.insert(folder).second) {
            resolution.assumed.push_back(folder);
        }
    }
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
    return link_problem(shape, path);
}

std::expected<TreeShape, CopyError> read_tree_shape(const fs::path& root) {
    TreeShape shape;
    if (auto read = read_shape_at(root, "", 0, shape); !read) return std::unexpected(std::move(read.error()));
    return shape;
}

std::expected<void, CopyError> replace_repository(const fs::path& staging, const fs::path& destination,
                                                  ReplacePolicy policy, std::optional<std::string_view> identity_name) {
    std::error_code error;
    const auto existing = entry_type(destination);
    if (!existing) {
        fs::rename(staging, destination, error);
        if (error) return std::unexpected(context_error("rename staged dir failed", error));
    } else {
        if (*existing != fs::file_type::directory) {
            return std::unexpected(CopyError{
                CopyError::Kind::Text,
                fmt::format("refusing to replace {}: it is not a repository directory", destination.string()), {}});
        }
        if (policy == ReplacePolicy::OwnedOnly && !has_ownership_marker(destination)) {
            return std::unexpected(CopyError{
                CopyError::Kind::Text,
                fmt::format("refusing to replace {}: it holds a repository this worker does not own "
                            "(no ownership marker); remove it or purge its staging state",
                            destination.string()),
                {}});
        }
        if (auto carried = carry_other_revisions(destination, staging); !carried) return carried;
        const fs::path aside = path_with_suffix(destination, kReplacedAsideSuffix);
        fs::remove_all(aside, error);
        fs::rename(destination, aside, error);
        if (error) return std::unexpected(context_error("move replaced repository aside failed", error));
        fs::rename(staging, destination, error);
        if (error) {
            std::error_code restore_error;
            fs::rename(aside, destination, restore_error);
            return std::unexpected(context_error("rename staged dir failed", error));
        }
        fs::remove_all(aside, error);
        if (error) {
            cache_copy_logger.warn("could not delete the replaced repository; the staging purge removes it",
                        {{"path", aside.string()}, {"error", error.message()}});
        }
    }
    if (identity_name) {
        fs::remove(destination / *identity_name, error);
        if (error) return std::unexpected(context_error("remove staging identity failed", error));
    }
    return {};
}

std::expected<void, CopyError> link_checkpoint(const LinkContext& context, std::optional<std::uint64_t> bytes) {
    if (context.cancelled && context.cancelled()) return std::unexpected(cancelled_error());
    if (context.progress) context.progress(kLinkDetail, bytes.value_or(0), context.expected_bytes);
    return {};
}

std::expected<void, CopyError> link_from_referenced_cache_task(LinkContext context) {
    if (same_directory(context.source, context.destination)) return {};
    const fs::path staging = path_with_suffix(context.destination, kStagingSuffix);
    std::error_code error;
    fs::remove_all(staging, error);
    const auto shape = judged_tree_shape(context.source);
    if (!shape) return std::unexpected(shape.error());
    if (auto linked = link_tree_at(context.source, staging, context, "", *shape); !linked) return linked;
    if (auto judged = judge_copy(staging); !judged) return judged;
    if (auto checked = link_checkpoint(context, std::nullopt); !checked) return checked;
    return replace_repository(staging, context.destination, context.policy);
}

std::expected<std::uint64_t, CopyError> bytes_already_staged(const fs::path& source, const fs::path& staged,
                                                             unsigned depth) {
    if (depth > kCopyDepthLimit) return std::unexpected(message_error("source tree too deep"));
    auto names = list_names(source);
    if (!names) return std::unexpected(io_error(names.error()));
    std::uint64_t total = 0;
    for (const std::string& name : *names) {
        const fs::path from = source / name;
        const fs::path to = staged / name;
        const auto type = entry_type(from);
        std::error_code error;
        if (type == fs::file_type::directory) {
            if (!fs::is_directory(to, error)) continue;
            auto below = bytes_already_staged(from, to, depth + 1);
            if (!below) return below;
            total = util::saturating_add(total, *below);
        } else if (type == fs::file_type::regular) {
            struct stat status {};
            if (::lstat(from.c_str(), &status) != 0) return std::unexpected(io_error(last_system_error()));
            const std::uint64_t staged_length = fs::file_size(to, error);
            total = util::saturating_add(
                total, std::min(static_cast<std::uint64_t>(status.st_size), error ? std::uint64_t{0} : staged_length));
        }
    }
    return total;
}

std::expected<void, CopyError> copy_tree_resumable(const fs::path& source, const fs::path& destination,
                                                   const SharedCopyOptions& options) {
    const auto shape = judged_tree_shape(source);
    if (!shape) return std::unexpected(shape.error());
    if (auto copied = copy_tree_at(source, destination, options, 0, "", *shape); !copied) return copied;
    return judge_copy(destination);
}

std::expected<void, CopyError> stage_from_shared_cache(const fs::path& source, const fs::path& destination,
                                                       const SharedCopyOptions& options) {
    if (same_directory(source, destination)) return {};
    const auto revision = resolve_ref_revision(source);
    if (!revision) return std::unexpected(message_error("source repo has no valid revision"));
    const fs::path staging = path_with_suffix(destination, fmt::format("{}-{}", kStagingSuffix, *revision));
    const fs::path identity = staging / kStagingIdentityName;

    std::error_code error;
    // Only a real directory of this revision is resumed; a link planted under
    // the staging name is removed, never followed.
    const auto staging_type = entry_type(staging);
    if (staging_type && (staging_type != fs::file_type::directory || read_identity(identity) != *revision)) {
        fs::remove_all(staging, error);
        if (error) return std::unexpected(context_error("reset stale staging dir failed", error));
        if (options.progress) options.progress(ProgressUpdate::Restart, 0);
    }
    if (auto made = make_real_directory(staging); !made) {
        return std::unexpected(context_error("create staging dir failed", made.error()));
    }
    if (auto written = write_identity(identity, *revision); !written) {
        return std::unexpected(context_error("write staging identity failed", written.error()));
    }

    auto present = bytes_already_staged(source, staging);
    if (!present) return std::unexpected(std::move(present.error()));
    if (options.progress) options.progress(ProgressUpdate::Baseline, *present);
    if (auto copied = copy_tree_resumable(source, staging, options); !copied) return copied;

    auto holds_revision = [&destination, &revision] {
        return has_resolved_snapshot(destination) && resolve_ref_revision(destination) == *revision;
    };
    if (fs::exists(destination, error)) {
        if (holds_revision()) {
            fs::remove_all(staging, error);
            return {};
        }
        if (has_resolved_snapshot(destination) && !options.replace_other_revision) {
            return std::unexpected(CopyError{CopyError::Kind::PublishConflict,
                                             resolve_ref_revision(destination).value_or("unknown"), {}});
        }
    }
    auto replaced = replace_repository(staging, destination, options.policy, kStagingIdentityName);
    if (!replaced && holds_revision()) {
        // Another writer finished the same copy first.
        fs::remove_all(staging, error);
        return {};
    }
    return replaced;
}

}  // namespace tamber_worker::cache
