// The worker's view of a shared model origin reached over NFSv3: one session
// per operation, opened from the manifest's settings, and the procedures and
// walks the model cache, the transfers and the staging commands issue on it.
//
// The process's client speaks NFSv3 itself, in user space (libnfs's RPC layer
// driven from Asio, see libnfs_client.hpp); tests may install a client of
// their own, such as one that serves a local directory.
//
// Every call returns its error as a text, already prefixed the way the
// operator sees it ("nfs origin …"); nothing here retries.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <sys/stat.h>

#include <boost/asio/awaitable.hpp>

#include "util/file_at.hpp"
#include "node/manifest.hpp"

namespace tamber_worker::nfs {

// The byte pacer of a transfer as the NFS reads and uploads see it: the
// operation's limiter, handed in by the caller (see `LimiterPacer`).
class NfsPacer {
public:
    virtual ~NfsPacer() = default;
    // Returns when `bytes` may move.
    [[nodiscard]] virtual boost::asio::awaitable<void> acquire(std::uint64_t bytes) = 0;
    // The pacer's own configured rate in bytes per second, 0 when it has none.
    [[nodiscard]] virtual std::uint64_t own_rate() const = 0;
    // Whether the transfer it paces is to end (a shutdown): a walk of a local
    // tree looks before each entry.
    [[nodiscard]] virtual bool stopped() const { return false; }
};

// Adapts any limiter with `acquire(bytes)` and `limit()` to `NfsPacer`.
template <class Limiter>
class LimiterPacer final : public NfsPacer {
public:
    explicit LimiterPacer(Limiter& limiter) : limiter_(limiter) {}
    boost::asio::awaitable<void> acquire(std::uint64_t bytes) override { return limiter_.acquire(bytes); }
    std::uint64_t own_rate() const override { return limiter_.limit(); }

private:
    Limiter& limiter_;
};

// The settings of an origin of kind "nfs", as the manifest gives them.
using NfsOrigin = node::SharedOrigin::Nfs;

// The opaque bytes of an NFSv3 file handle; compared byte by byte, never interpreted.
using NfsFileHandle = std::vector<std::uint8_t>;

// The NFSv3 file type numbers the walks look at; others pass through.
enum class NfsEntryKind : std::uint32_t { regular = 1, directory = 2, symlink = 5 };

struct NfsAttributes {
    std::uint32_t kind = 0;  // an NfsEntryKind value, or another RFC 1813 type
    std::uint64_t size = 0;
    // The owner, the file system and the file's number on it: together with
    // the handle, what tells one object from another put under its name.
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    // The permission bits (07777).
    std::uint32_t mode = 0;
    std::uint64_t fsid = 0;
    std::uint64_t fileid = 0;
    // Modification and change times, in nanoseconds.
    std::uint64_t mtime_ns = 0;
    std::uint64_t ctime_ns = 0;

    [[nodiscard]] bool is(NfsEntryKind wanted) const { return kind == static_cast<std::uint32_t>(wanted); }
};

// What tells one version of a file from another: its length, its number and
// its modification and change times.
[[nodiscard]] inline bool same_version(const NfsAttributes& first, const NfsAttributes& second) {
    return first.size == second.size && first.fileid == second.fileid && first.fsid == second.fsid &&
           first.mtime_ns == second.mtime_ns && first.ctime_ns == second.ctime_ns;
}

// The error text of a read whose file changed while it was read: a READ
// reply's attributes differ from those of the read's first reply.
inline constexpr std::string_view kNfsFileChanged = "nfs origin: the file changed while it was read";
// How a walk's refusal of an entry on another file system of the server than
// the tree it walks (a mount inside it) ends; every attempt would meet it again.
inline constexpr std::string_view kNfsOtherFileSystem = "than the repository (a mount inside it)";

// The attributes the first READ of one file's read returned, which every
// later reply of the same read must match. The lanes of a striped read share
// one.
class NfsFileWatch {
public:
    // False when `reply` shows another version of the file than the first reply did.
    [[nodiscard]] bool same(const NfsAttributes& reply) {
        const std::lock_guard lock(mutex_);
        if (!first_) {
            first_ = reply;
            return true;
        }
        return same_version(*first_, reply);
    }

private:
    std::mutex mutex_;
    std::optional<NfsAttributes> first_;
};

// One entry of a directory listing (never "." or "..").
struct NfsDirEntry {
    std::string name;
    std::optional<NfsAttributes> attributes;
    std::optional<NfsFileHandle> handle;
};

struct NfsFound {
    NfsFileHandle handle;
    std::optional<NfsAttributes> attributes;
};

// What a lookup found: the entry, or none when the directory has no such name.
using NfsLookupResult = std::expected<std::optional<NfsFound>, std::string>;

// One regular file of a repository tree walk.
struct NfsTreeFile {
    std::string path;  // relative to the repository directory, "/"-separated
    NfsFileHandle handle;
    std::uint64_t size = 0;
    // As the listing saw them; none when the server sent none.
    std::optional<NfsAttributes> attributes;
};

struct NfsTreeLink {
    std::string path;
    std::string target;
};

// Everything below a repository directory, in walk order.
struct NfsRepoTree {
    std::vector<std::string> directories;
    std::vector<NfsTreeFile> files;
    std::vector<NfsTreeLink> links;
};

// Free and total bytes of the origin's file system.
struct NfsSpace {
    std::uint64_t total_bytes = 0;
    std::uint64_t free_bytes = 0;
};

// Called with the number of bytes written after each chunk of a striped read.
using NfsReadProgress = std::function<void(std::uint64_t bytes)>;

template <class T>
using NfsResult = std::expected<T, std::string>;

// Where the kept files of a seed's staging folder came from, as the seed
// sees it: a file of the local tree is written into the origin only after
// its source is recorded, and a file already there is kept (and extended)
// only when it was recorded from the very local file that is sent now.
// Paths are relative to the local tree's top; `source` is the status of the
// local file, read through the descriptor its bytes are read from.
class NfsSeedSources {
public:
    virtual ~NfsSeedSources() = default;
    [[nodiscard]] virtual bool proven(const std::string& path, const struct stat& source) const = 0;
    // Before any byte of `path` is written.
    [[nodiscard]] virtual NfsResult<void> record(const std::string& path, const struct stat& source) = 0;
};

// One open session on the origin. Used by one task at a time; `close` ends it
// (a session dropped without close is torn down without unmounting).
class NfsSession {
public:
    virtual ~NfsSession() = default;

    // The origin's root directory (the export followed down the subpath).
    [[nodiscard]] virtual const NfsFileHandle& root() const = 0;
    [[nodiscard]] virtual std::uint32_t read_size() const = 0;

    // Unmounts within 2 s; errors are ignored.
    [[nodiscard]] virtual boost::asio::awaitable<void> close() = 0;

    [[nodiscard]] virtual boost::asio::awaitable<NfsResult<NfsSpace>> fsstat() = 0;
    // "nfs origin lookup {}: {}" on failure.
    [[nodiscard]] virtual boost::asio::awaitable<NfsLookupResult> lookup(const NfsFileHandle& directory,
                                                                          const std::string& name) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<NfsResult<std::vector<NfsDirEntry>>> read_dir_all(
        const NfsFileHandle& directory) = 0;
    // Exactly `count` bytes from `offset`; "origin file ended before the
    // planned size" when the file ends first.
    [[nodiscard]] virtual boost::asio::awaitable<NfsResult<std::string>> read_exact(const NfsFileHandle& file,
                                                                                   std::uint64_t offset,
                                                                                   std::uint64_t count) = 0;
    // The same, every reply's attributes held against `watch`: a reply that
    // shows another version of the file ends the read with kNfsFileChanged.
    // A session that sees no attributes reads as `read_exact` does.
    [[nodiscard]] virtual boost::asio::awaitable<NfsResult<std::string>> read_exact_watched(const NfsFileHandle& file,
                                                                                           std::uint64_t offset,
                                                                                           std::uint64_t count,
                                                                                           NfsFileWatch& /*watch*/) {
        return read_exact(file, offset, count);
    }
    // At most `limit` bytes from the start of the file.
    [[nodiscard]] virtual boost::asio::awaitable<NfsResult<std::string>> read_small_file(const NfsFileHandle& file,
                                                                                        std::uint64_t limit) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<NfsResult<std::string>> read_link(const NfsFileHandle& link) = 0;

    [[nodiscard]] virtual boost::asio::awaitable<NfsResult<NfsFileHandle>> mkdir(const NfsFileHandle& directory,
                                                                                const std::string& name) = 0;
    // Creates (or truncates) the file, writes the bytes and commits them.
    [[nodiscard]] virtual boost::asio::awaitable<NfsResult<void>> write_file(const NfsFileHandle& directory,
                                                                            const std::string& name,
                                                                            const std::string& bytes) = 0;
    // Writes `bytes` at `offset` of an existing file and commits them.
    [[nodiscard]] virtual boost::asio::awaitable<NfsResult<void>> write_at(const NfsFileHandle& file,
                                                                          std::uint64_t offset,
                                                                          const std::string& bytes) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<NfsResult<void>> symlink(const NfsFileHandle& directory,
                                                                         const std::string& name,
                                                                         const std::string& target) = 0;
    // Renames within one directory.
    [[nodiscard]] virtual boost::asio::awaitable<NfsResult<void>> rename(const NfsFileHandle& directory,
                                                                        const std::string& from,
                                                                        const std::string& to) = 0;
    // Moves the entry `from` of one directory to the name `to` of another
    // (one RENAME); what lies under `to` is replaced as a rename replaces it.
    [[nodiscard]] virtual boost::asio::awaitable<NfsResult<void>> move(const NfsFileHandle& from_directory,
                                                                      const std::string& from,
                                                                      const NfsFileHandle& to_directory,
                                                                      const std::string& to) = 0;
    // Removes a file; an absent file is no error.
    [[nodiscard]] virtual boost::asio::awaitable<NfsResult<void>> remove(const NfsFileHandle& directory,
                                                                        const std::string& name) = 0;
    // Removes the named directory and everything below it.
    [[nodiscard]] virtual boost::asio::awaitable<NfsResult<void>> remove_tree(const NfsFileHandle& directory,
                                                                             const std::string& name) = 0;
};

// The walks and transfers built on the procedures above. They are part of the
// session so that a test's stand-in can serve them from a local directory.
class NfsOriginClient {
public:
    virtual ~NfsOriginClient() = default;

    // Opens a session; never leaves one half open. Errors begin "nfs origin".
    [[nodiscard]] virtual boost::asio::awaitable<NfsResult<std::unique_ptr<NfsSession>>> open(
        const NfsOrigin& origin) = 0;

    // The revision a repository directory resolves from its "refs" ("main"
    // preferred, 40 or 64 hex digits), none when it has none.
    [[nodiscard]] virtual boost::asio::awaitable<NfsResult<std::optional<std::string>>> resolve_ref_revision(
        NfsSession& session, const NfsFileHandle& repository) = 0;

    // Every directory, regular file and symbolic link below a repository.
    [[nodiscard]] virtual boost::asio::awaitable<NfsResult<NfsRepoTree>> walk_repo_tree(
        NfsSession& session, const NfsFileHandle& repository) = 0;

    // (path, size) of every regular file below a snapshot directory, counting
    // links that resolve inside the repository to a regular file. `chain`
    // runs from the repository directory down to the snapshot directory.
    [[nodiscard]] virtual boost::asio::awaitable<NfsResult<std::vector<std::pair<std::string, std::uint64_t>>>>
    snapshot_files(NfsSession& session, const std::vector<NfsFileHandle>& chain) = 0;

    // Follows `components` from the last directory of `chain`, resolving
    // links inside the repository; none when a component does not exist.
    [[nodiscard]] virtual boost::asio::awaitable<NfsResult<std::optional<NfsFound>>> walk_resolving_symlinks(
        NfsSession& session, const std::vector<NfsFileHandle>& chain, const std::vector<std::string>& components) = 0;

    // The sum of the sizes below a directory (saturating), down to 16 levels;
    // `name` names the directory in the warning logged when the walk stops
    // at that depth.
    [[nodiscard]] virtual boost::asio::awaitable<NfsResult<std::uint64_t>> walk_dir_size(
        NfsSession& session, const NfsFileHandle& directory, const std::string& name) = 0;

    // Uploads a local tree into a remote directory (missing directories made,
    // links recreated). A file already there is kept, or extended, only when
    // `sources` proves it was written from the same local file; otherwise,
    // and always without `sources`, it is written from its start.
    [[nodiscard]] virtual boost::asio::awaitable<NfsResult<void>> seed_tree(NfsSession& session,
                                                                           const std::filesystem::path& local,
                                                                           const NfsFileHandle& remote,
                                                                           NfsPacer* pacer,
                                                                           NfsSeedSources* sources = nullptr) = 0;

    // Copies the bytes [start, end) of an origin file into a local partial
    // file at the same offsets, on sessions of its own, reporting written
    // bytes. A partial longer than `start` is cut back to it; a shorter one
    // is an error (it cannot be resumed at `start`).
    [[nodiscard]] virtual boost::asio::awaitable<NfsResult<void>> read_striped(
        const NfsOrigin& origin, const NfsFileHandle& file, const util::FileAt& partial, std::uint64_t start,
        std::uint64_t end, NfsReadProgress progress, NfsPacer* pacer) = 0;
};

// Replaces the origin's repository folder `into` (as a lookup found it) in place with the tree of
// the folder `from` (a copy the worker made beside it), for NFS has no
// rename flags and the repository's name must never be free in a hub others
// write: every entry of `from` is moved into `into` with one RENAME, a file
// over a file replaced in that step, `refs` last, and what `into` held
// beyond the new tree is removed only after that (see
// cache/in_place_replace.hpp). `into` must be owned by `own_uid` and
// writable by no other user nor group but root's, else the replace is a
// refusal (the text, nothing moved) and the old copy keeps serving; a folder
// below it that others may write steps aside whole, never merged into.
// `display` names the repository in messages.
[[nodiscard]] boost::asio::awaitable<NfsResult<std::optional<std::string>>> nfs_replace_in_place(
    NfsSession& session, const NfsFileHandle& from, const NfsFound& into, std::uint32_t own_uid,
    const std::string& display);

// The process's NFS client: the libnfs client unless a test installed another
// (installing nothing puts the libnfs client back).
[[nodiscard]] std::shared_ptr<NfsOriginClient> origin_client();
void install_origin_client(std::shared_ptr<NfsOriginClient> client);

// The label that names an NFS origin in messages: "nfs://host/export" and
// "/subpath" when one is set, export and subpath without their outer "/"
// (host filer, export /srv/models, subpath hub-root/ → nfs://filer/srv/models/hub-root).
[[nodiscard]] std::string origin_label(const NfsOrigin& origin);

}  // namespace tamber_worker::nfs
