// The one reader of repository trees the worker does not own: a shared
// origin mounted as a path, a repository on a read-only cache disk, the old
// copy whose other revisions are carried into a new one, a local model being
// seeded. Whoever can write such a tree can swap a folder for a link to a
// host folder at any moment, so nothing below the repository folder is ever
// opened by a path string:
//
// - the repository folder is opened once (`SourceFolder::open_repository`):
//   the folders up to its hub folder are reached however the operator's
//   configured path leads (it may hold links), the hub folder and the
//   repository folder themselves must be real folders, not links;
// - every entry is reached from its parent folder's descriptor, one name at a
//   time, without following a link (openat with O_NOFOLLOW); a link is read
//   with readlinkat; a file's type and size come from the descriptor that was
//   opened (fstat), so an entry swapped after it was listed is refused by
//   name, never read through;
// - the path of an entry is only text for messages, so entries deeper than
//   PATH_MAX are read like any other.
//
// The judgement of the tree's symbolic links (`resolve_link`) lives here too:
// it works on the shape this reader takes of a tree, and the copies judge
// both the trees they read and the tree they publish with it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/copy_errors.hpp"
#include "util/unique_fd.hpp"

namespace tamber_worker::cache {

namespace fs = std::filesystem;

// Links one resolution follows at most, as many as the kernel follows
// (MAXSYMLINKS): a chain of 40 links resolves, one of 41 is a loop.
inline constexpr unsigned kLinkHopLimit = 40;
// Link targets and names the kernel would not store or look up (PATH_MAX,
// NAME_MAX) are refused.
inline constexpr std::size_t kLinkTargetLimit = 4096;
inline constexpr std::size_t kLinkNameLimit = 255;
// Folders nested deeper below the repository are refused by name.
inline constexpr unsigned kCopyDepthLimit = 16;

// The entries of a repository tree that resolving its links needs: paths
// relative to the repository, "/"-separated, each in one of the three.
struct TreeShape {
    std::set<std::string> directories;
    // Path -> target text.
    std::map<std::string, std::string> links;
    // Regular files and anything else that is no folder.
    std::set<std::string> files;
    // Where the repository is published: its own folder name, then its hub
    // folder's name (nearest first). A link that climbs out of the
    // repository and comes back into it by these names resolves inside, as
    // the kernel would resolve it there; empty: leaving is leaving.
    std::vector<std::string> above;
};

// Where a link of a tree leads.
struct LinkResolution {
    enum class Outcome {
        Inside,
        // Through an absolute target or a ".." above the repository (and not
        // back into it by name).
        Leaves,
        // More than kLinkHopLimit links.
        Loop,
        // A file used as a folder, an empty target, a target or name too long.
        Broken,
        // A component of the target does not exist (a dangling link): a later
        // change to the tree could give it any meaning, so it is refused.
        Missing,
    };
    Outcome outcome = Outcome::Inside;
    // Inside: the path reached, relative to the repository ("" for itself).
    std::string path;
};

// Resolves the link at `link_path` (a key of `shape.links`) component by
// component through the links of the same tree, as the kernel does. Pure: no
// file system access.
[[nodiscard]] LinkResolution resolve_link(const TreeShape& shape, const std::string& link_path);

// Why the link at `link_path` of `shape` may not be recreated in a cache
// (an error naming the link), or none when it resolves inside.
[[nodiscard]] std::optional<std::string> link_problem(const TreeShape& shape, const std::string& link_path);

// The first link of `shape` (in path order) that may not be recreated, with
// its problem.
struct LinkRefusal {
    std::string path;
    std::string problem;
};
[[nodiscard]] std::optional<LinkRefusal> first_refused_link(const TreeShape& shape);

// The rule for one link of a tree that holds no other entry.
[[nodiscard]] std::optional<std::string> link_target_problem(std::string_view link_path, std::string_view target);

enum class EntryKind { Folder, File, Link, Other };

struct SourceEntry {
    std::string name;
    // As listed; the entry is judged again when it is opened.
    EntryKind kind = EntryKind::Other;
};

// A regular file of a source tree, opened: its descriptor and the status
// taken from that descriptor.
struct SourceFile {
    util::UniqueFd fd;
    struct stat status {};
};

// An opened folder of a tree the worker does not own. Errors name the entry
// by its path relative to the repository.
class SourceFolder {
public:
    // The repository folder at `repo` (see the file comment): a hub or
    // repository folder that is a link is refused.
    [[nodiscard]] static std::expected<SourceFolder, CopyError> open_repository(const fs::path& repo);
    // The folder at `root`, reached however its path leads (a tree the
    // worker itself chose, such as a local model or a scratch tree); below
    // it the same rules hold.
    [[nodiscard]] static std::expected<SourceFolder, CopyError> open_root(const fs::path& root);
    // A folder the worker made (a staging folder, its own repository): the
    // path leads to it however it leads, but the folder itself must be real.
    [[nodiscard]] static std::expected<SourceFolder, CopyError> open_own(const fs::path& folder);

    // The sub-folder `name`; a link or anything else under the name is
    // refused, as is a folder deeper than kCopyDepthLimit.
    [[nodiscard]] std::expected<SourceFolder, CopyError> folder(std::string_view name) const;
    // The regular file `name`, opened for reading without blocking; a link,
    // a FIFO, a socket or a device is refused and never read.
    [[nodiscard]] std::expected<SourceFile, CopyError> file(std::string_view name) const;
    // The target text of the link `name`.
    [[nodiscard]] std::expected<std::string, CopyError> link(std::string_view name) const;
    // The entries, in listing order ("." and ".." left out).
    [[nodiscard]] std::expected<std::vector<SourceEntry>, CopyError> entries() const;

    [[nodiscard]] int fd() const { return fd_.get(); }
    // Relative to the repository ("" for it).
    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] unsigned depth() const { return depth_; }
    [[nodiscard]] std::string child(std::string_view name) const;
    // The full path of a child, for messages that have always named it so.
    [[nodiscard]] std::string display(std::string_view name) const;

private:
    SourceFolder(util::UniqueFd fd, std::string path, unsigned depth, std::shared_ptr<const std::string> root)
        : fd_(std::move(fd)), path_(std::move(path)), depth_(depth), root_(std::move(root)) {}

    util::UniqueFd fd_;
    std::string path_;
    unsigned depth_ = 0;
    std::shared_ptr<const std::string> root_;
};

// FIFOs, sockets and devices are never opened: reading one could block for good.
[[nodiscard]] CopyError unsupported_entry(std::string_view display_path);

// The shape of the tree below `root`, links not followed; with `sizes`, the
// length of every regular file (by path) too.
[[nodiscard]] std::expected<TreeShape, CopyError> read_tree_shape(
    const SourceFolder& root, std::map<std::string, std::uint64_t>* sizes = nullptr);
// The same for the folder at `root` (opened with `SourceFolder::open_root`).
[[nodiscard]] std::expected<TreeShape, CopyError> read_tree_shape(const fs::path& root);

// The revision the repository's refs name ("main", else the first name in
// order), read through the repository's descriptor; none when there is none.
[[nodiscard]] std::optional<std::string> read_ref_revision(const SourceFolder& repo);

// The bytes of the regular files below `folder`, each inode counted once;
// links are not followed, what cannot be read is left out.
[[nodiscard]] std::uint64_t source_tree_bytes(const SourceFolder& folder);

}  // namespace tamber_worker::cache
