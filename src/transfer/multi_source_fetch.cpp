/*
 * Brings one planned model file into the staging folder by trying its sources in turn until one
 * delivers bytes that pass verification. fetch_planned_file opens the destination, merges extra
 * sources into the planned list and hands each to attempt_source, which leads to a peer fetch, a
 * download, or an origin read from a mounted path or over NFS. An origin read first settles how
 * much of an existing partial file may be kept and continues behind that. Received and discarded
 * bytes go out through a progress callback, so the activity can follow the file. A failed transfer
 * leaves its partial file for the next source, while a failed verification removes it.
 */
#include "transfer/multi_source_fetch.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "cache/hub_layout.hpp"
#include "cache/origin_file.hpp"
#include "cache/origin_root.hpp"
#include "util/log.hpp"
#include "nfs/origin.hpp"
#include "util/bandwidth_limiter.hpp"
#include "transfer/peer_fetch.hpp"
#include "transfer/sidecar.hpp"
#include "transfer/source_plan.hpp"
#include "transfer/staged_verification.hpp"
#include "transfer/staging_activity.hpp"
#include "util/blocking.hpp"
#include "util/system_text.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::transfer {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

const log::Target multi_source_fetch_logger{"tamber_worker::transfer::peer"};

// Also the step at which the mounted copy pays the limiter, looks at its stop flag and decides
// whether to leave a hole, so a larger block makes cancelling slower and holes rarer.
constexpr std::size_t kOriginCopyBlock = 1024 * 1024;
// NFS reads from this size on go to the striped reader.
constexpr std::uint64_t kStripedReadMin = 8ull << 20;

SeedError seed_error(SeedError::Kind kind, std::string text) {
    SeedError error;
    error.kind = kind;
    error.text = std::move(text);
    return error;
}

// Leaves the other members empty: origin_attempt fills `origin` afterwards, and fetch_planned_file
// fills `attempts`.
FetchError fetch_error(FetchError::Kind kind, std::string text = {}) { return {kind, std::move(text), {}, {}}; }

// Runs `job` on the context's blocking pool, or here when it has none.
template <class Job>
auto on_blocking(const FetchContext& context, Job job) -> asio::awaitable<std::invoke_result_t<Job&>> {
    // Without a pool the job holds up the calling thread until it returns. Several callers capture
    // their locals by reference, so those must outlive the job; a job that may outlast its caller
    // has to own its data, as the copy in read_path_origin_file does.
    if (context.blocking == nullptr) co_return job();
    co_return co_await util::run_blocking(*context.blocking, std::move(job));
}

// Sole owner of an open descriptor, with -1 for none. It can be moved into a new object but not
// assigned, so a descriptor that is still open cannot be overwritten and leaked.
struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    explicit Descriptor(int value) : fd(value) {}
    Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Descriptor& operator=(Descriptor&&) = delete;
    // Covers the early returns, where the result of the close is dropped. Paths that end well call
    // close_now() first, because a write error may show up only at the close.
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    // Closes now; the close's error number, 0 when it went well.
    int close_now() {
        // The member becomes -1 before the result is known, so the destructor does not close the
        // number again even after a failed close; by then another thread may have been given the
        // same number.
        const int result = ::close(std::exchange(fd, -1));
        return result == 0 ? 0 : errno;
    }
};

// Writes every byte at `offset`; the error number, 0 when all went out.
int put_block_at(int fd, const char* data, std::size_t size, std::uint64_t offset) {
    // A short write is continued, not treated as an error: if 300 of 1000 bytes go out at offset
    // 5000, the next turn writes 700 bytes at offset 5300. The descriptor's own file position
    // plays no part.
    while (size > 0) {
        const ssize_t written = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A write of nothing sets no errno and makes no progress, so it is turned into an error to
        // keep the loop from running forever.
        if (written == 0) return EIO;
        data += written;
        size -= static_cast<std::size_t>(written);
        offset += static_cast<std::uint64_t>(written);
    }
    return 0;
}

// Writes every byte; the error number, 0 when all went out.
int write_all(int fd, const char* data, std::size_t size) {
    // Writes at the file's own position, unlike put_block_at, so the descriptor must already stand
    // at the end of the kept bytes. open_partial sees to that with O_APPEND, or with O_TRUNC for a
    // new start.
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

// What is kept of a partial destination before an origin read: its length,
// or 0 after removing it when it is longer than planned or a ranged download
// left it (a file of full length with holes, which only its sidecar can tell).
std::expected<std::uint64_t, SeedError> usable_partial(const util::FileAt& destination, std::uint64_t planned,
                                                       const OriginReadProgress& progress) {
    const std::uint64_t existing = destination.size_or_zero();
    // The sidecar outweighs the length. With 100 bytes planned, a 40-byte file without a sidecar
    // is kept and gives 40; the same file with one is removed and gives 0, and so is a file of 120
    // bytes.
    const bool ranged_partial = sidecar_of(destination).status().has_value();
    if (existing <= planned && !ranged_partial) return existing;
    if (const int error = destination.remove(); error != 0) {
        return std::unexpected(seed_error(SeedError::Kind::Local, fmt::format("reset oversized partial {}: {}",
                                                                              destination.display,
                                                                              util::system_text(error))));
    }
    // A sidecar left behind would make the next call take the newly written part for a ranged
    // download and throw it away again.
    remove_sidecar_files(destination);
    // The amount reported is the file's length for a ranged part, but the planned size for one
    // that is merely too long: 120 bytes on a plan of 100 are reported as 100.
    progress(ProgressUpdate::Discarded, ranged_partial ? existing : planned);
    return 0;
}

// Opened for appending, or (`append` false) for writes at explicit offsets.
std::expected<Descriptor, SeedError> open_partial(const util::FileAt& destination, std::uint64_t existing,
                                                  bool append = true) {
    // With nothing to keep, the file is created or emptied. Otherwise its bytes stay, and O_APPEND
    // is set only for callers that use write(): on Linux, pwrite() on an O_APPEND descriptor
    // ignores its offset and appends, which would break put_block_at.
    auto opened = destination.open(O_WRONLY | O_CREAT | (existing > 0 ? (append ? O_APPEND : 0) : O_TRUNC), 0644);
    if (!opened) {
        return std::unexpected(seed_error(SeedError::Kind::Local, fmt::format("open partial file {}: {}",
                                                                              destination.display,
                                                                              opened.error().message())));
    }
    // release() hands the descriptor over, so that only the returned Descriptor closes it.
    return Descriptor(opened->release());
}

// The copy from a mounted origin, on a blocking thread. Never writes more
// than the planned size: an origin file that grew since it was measured is
// a mismatch, not bytes beyond what the destination was reserved for.
// The origin file is reached through descriptors from the repository folder
// (cache/origin_file.hpp): whoever writes the origin cannot point it at a
// host file or put a FIFO in its place.
std::expected<void, SeedError> copy_mounted_file(const fs::path& root, const std::string& repo_name,
                                                 const std::string& revision, const std::string& relative,
                                                 const util::FileAt& destination, std::uint64_t planned,
                                                 util::BandwidthLimiter* limiter, const OriginReadProgress& progress,
                                                 const std::atomic<bool>& stop) {
    // Read beneath the origin's root as the walker judged and holds it.
    auto repo = cache::open_origin_repository(root, repo_name);
    // The snapshot file is looked up only beneath a repository that opened; otherwise the
    // repository's error is carried on in the same type, and one check below handles both
    // failures.
    auto origin = repo ? cache::open_snapshot_file(std::move(*repo), revision, relative)
                       : std::expected<cache::SourceFile, cache::CopyError>(std::unexpected(std::move(repo.error())));
    if (!origin) {
        return std::unexpected(seed_error(SeedError::Kind::Remote, fmt::format("read origin file: {}",
                                                                               origin.error().text)));
    }
    // Compared before the destination is touched, so an origin that does not fit the plan leaves
    // an earlier partial file as it was for another source.
    if (static_cast<std::uint64_t>(origin->status.st_size) != planned) {
        return std::unexpected(seed_error(SeedError::Kind::Mismatch, "origin file size differs from the plan"));
    }
    auto kept = usable_partial(destination, planned, progress);
    if (!kept) return std::unexpected(std::move(kept.error()));
    std::uint64_t existing = *kept;
    // A file that already has the planned length counts as done without a look at its source
    // record; its content is judged later by verify_staged_file. For a planned size of 0 the
    // lengths agree even when there is no file, so the existence check lets the copy go on and
    // create it.
    if (existing == planned && (planned > 0 || destination.status())) return {};
    // A part is continued only from the very file it was copied from: one
    // replaced or rewritten since (or a part of unknown origin) is dropped.
    const std::string identity = mounted_source_identity(origin->status);
    if (existing > 0 && load_source_record(destination) != identity) {
        if (const int error = destination.remove(); error != 0) {
            return std::unexpected(seed_error(SeedError::Kind::Local, fmt::format("reset partial {}: {}",
                                                                                  destination.display,
                                                                                  util::system_text(error))));
        }
        remove_sidecar_files(destination);
        progress(ProgressUpdate::Discarded, existing);
        existing = 0;
    }
    // Written before the first byte is copied, so that a part left by an interrupted copy already
    // carries the identity the next run compares. Written afterwards, such a part would count as
    // one of unknown origin and be dropped.
    if (!save_source_record(destination, identity)) {
        return std::unexpected(seed_error(SeedError::Kind::Local,
                                          fmt::format("write the source record of {}", destination.display)));
    }

    // The origin is read from the same offset at which writing resumes; the two must start equal,
    // since only `offset` is tracked from here on.
    if (::lseek(origin->fd.get(), static_cast<off_t>(existing), SEEK_SET) < 0) {
        return std::unexpected(seed_error(SeedError::Kind::Remote, fmt::format("seek origin file: {}",
                                                                               util::system_text(errno))));
    }
    // Opened without O_APPEND because skipped zero blocks make the write offsets jump past the end
    // of the file.
    auto partial = open_partial(destination, existing, false);
    if (!partial) return std::unexpected(std::move(partial.error()));

    std::vector<char> buffer(kOriginCopyBlock);
    std::uint64_t offset = existing;
    for (;;) {
        // One byte more than the plan leaves room for shows a grown file.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), planned - offset + 1));
        const ssize_t count = ::read(origin->fd.get(), buffer.data(), want);
        if (count < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(seed_error(SeedError::Kind::Remote, fmt::format("read origin file: {}",
                                                                                   util::system_text(errno))));
        }
        // The end of the file ends the loop even when it comes early; the length check after the
        // close reports the shortfall.
        if (count == 0) break;
        auto n = static_cast<std::uint64_t>(count);
        // Tested before pacing and writing, so no byte beyond the plan reaches the destination.
        // With 10 bytes left the read asks for 11: getting 11 is a mismatch, while getting 10
        // leaves a last read of 1 byte, which must return 0.
        if (n > planned - offset) {
            return std::unexpected(seed_error(SeedError::Kind::Mismatch, "origin file size differs from the plan"));
        }
        // Paced before the write. The wait also ends when `stop` is raised, and the block just
        // read is then given up; it is neither written nor reported as received.
        if (limiter != nullptr && !limiter->acquire_blocking(n, stop)) {
            return std::unexpected(seed_error(SeedError::Kind::Local, "origin read stopped"));
        }
        // A block of zeros is passed over rather than written: a sparse
        // origin file stays sparse here (the length is set at the end).
        const bool zeros = std::all_of(buffer.data(), buffer.data() + n, [](char byte) { return byte == 0; });
        // Skipping works because the file holds nothing behind `existing`, so the gap reads back
        // as zeros. If the copy is stopped right after a skipped block, the file is shorter than
        // `offset`, and the next run continues from that real length and reads the zeros again.
        if (!zeros) {
            if (const int error = put_block_at(partial->fd, buffer.data(), n, offset); error != 0) {
                return std::unexpected(seed_error(SeedError::Kind::Local, fmt::format("write partial file {}: {}",
                                                                                      destination.display,
                                                                                      util::system_text(error))));
            }
        }
        offset += n;
        progress(ProgressUpdate::Received, n);
        // Without a limiter this is the only look at the flag. It comes after the block was
        // written and reported, so the part left behind can be continued.
        if (stop.load()) return std::unexpected(seed_error(SeedError::Kind::Local, "origin read stopped"));
    }
    // Zero blocks at the very end leave the file short. For a 3 MiB file whose last 1 MiB block is
    // all zeros, the writes end at 2 MiB while `offset` is 3 MiB, and ftruncate adds the missing
    // length as a hole.
    struct stat written {};
    if (::fstat(partial->fd, &written) != 0 ||
        (static_cast<std::uint64_t>(written.st_size) < offset && ::ftruncate(partial->fd, static_cast<off_t>(offset)) != 0)) {
        return std::unexpected(seed_error(SeedError::Kind::Local, fmt::format("write partial file {}: {}",
                                                                              destination.display,
                                                                              util::system_text(errno))));
    }
    // Some file systems, network ones above all, report a failed write only at the close, so its
    // result decides whether the copy succeeded.
    if (const int error = partial->close_now(); error != 0) {
        return std::unexpected(seed_error(SeedError::Kind::Local, fmt::format("flush partial file: {}",
                                                                              util::system_text(error))));
    }
    // Catches an origin that shrank after it was measured: with 100 bytes planned and an end at
    // 80, the file is 80 long and the copy fails. The part stays on disk with its source record.
    if (destination.size_or_zero() != planned) {
        return std::unexpected(seed_error(SeedError::Kind::Mismatch, "origin file ended before the planned size"));
    }
    return {};
}

asio::awaitable<std::expected<void, SeedError>> read_path_origin_file(const node::SharedOrigin::Path& origin,
                                                                      const FetchContext& context,
                                                                      const protocol::ModelSourcePlanFile& file,
                                                                      util::FileAt destination,
                                                                      OriginReadProgress progress) {
    fs::path root = origin.host_path;
    std::string repo_name = cache::repo_dir_name(context.hf_repo);
    std::string revision = context.origin_revision.value_or(std::string());
    // Raised when this file's task is cancelled (the operation was cancelled,
    // or another file of the plan failed): the copy then ends at its next
    // block, or within the pacer's next look at it while the pacer or a
    // pressure pause holds it. The job owns everything it reads.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto copy = [root = std::move(root), repo_name = std::move(repo_name), revision = std::move(revision),
                 relative = file.rel_path, destination = std::move(destination), planned = file.size_bytes,
                 limiter = context.limiter, progress = std::move(progress), stop] {
        return copy_mounted_file(root, repo_name, revision, relative, destination, planned, limiter.get(), progress,
                                 *stop);
    };
    // Without a pool nobody else holds `stop`, so the copy cannot be interrupted and runs to its
    // end or its first error on the calling thread.
    if (context.blocking == nullptr) co_return copy();
    co_return co_await util::run_blocking(*context.blocking, stop, std::move(copy));
}

// The NFS path reports each of its failures with this kind, including errors on the local partial
// file, whereas the mounted copy tells Local, Remote and Mismatch apart.
SeedError remote(std::string text) { return seed_error(SeedError::Kind::Remote, std::move(text)); }

asio::awaitable<std::expected<void, SeedError>> read_nfs_bytes(nfs::NfsOriginClient& client, nfs::NfsSession& session,
                                                               const node::SharedOrigin::Nfs& origin,
                                                               const FetchContext& context,
                                                               const nfs::NfsFileHandle& handle, std::uint64_t planned,
                                                               const util::FileAt& destination,
                                                               const OriginReadProgress& progress);

// The NFS steps between opening and closing the session.
asio::awaitable<std::expected<void, SeedError>> read_nfs_file_in(nfs::NfsOriginClient& client,
                                                                 nfs::NfsSession& session,
                                                                 const node::SharedOrigin::Nfs& origin,
                                                                 const FetchContext& context,
                                                                 const protocol::ModelSourcePlanFile& file,
                                                                 const util::FileAt& destination,
                                                                 const OriginReadProgress& progress) {
    const std::string hub_name(cache::kHubDirName);
    auto hub = co_await session.lookup(session.root(), hub_name);
    if (!hub) co_return std::unexpected(remote(std::move(hub.error())));
    // A lookup has two ways to fail: the call itself went wrong, which was handled above, or it
    // succeeded and found no such entry, which is an empty result.
    if (!*hub) co_return std::unexpected(remote("nfs origin: hub dir vanished"));
    const std::string repo_name = cache::repo_dir_name(context.hf_repo);
    auto repo = co_await session.lookup((*hub)->handle, repo_name);
    if (!repo) co_return std::unexpected(remote(std::move(repo.error())));
    if (!*repo) co_return std::unexpected(remote(fmt::format("nfs origin: repo {} vanished", repo_name)));

    std::vector<std::string> components;
    components.emplace_back("snapshots");
    components.push_back(context.origin_revision.value_or(std::string()));
    // Splits the relative path at each slash. For "a/b.json" the first turn adds "a" and moves to
    // 2; the second finds no slash, takes the end at 8, adds "b.json" and moves to 9, which ends
    // the loop. The walk then gets "snapshots", the revision, "a" and "b.json".
    for (std::size_t start = 0; start <= file.rel_path.size();) {
        const std::size_t end = std::min(file.rel_path.find('/', start), file.rel_path.size());
        components.push_back(file.rel_path.substr(start, end - start));
        start = end + 1;
    }
    // The walk begins at the repository folder. Links have to be resolved on the way because
    // snapshot entries in a hub cache are usually symlinks into the repository's blobs folder.
    const std::vector<nfs::NfsFileHandle> chain(1, (*repo)->handle);
    auto found = co_await client.walk_resolving_symlinks(session, chain, components);
    if (!found) co_return std::unexpected(remote(std::move(found.error())));
    if (!*found) co_return std::unexpected(remote(fmt::format("nfs origin: file {} not found", file.rel_path)));
    const nfs::NfsFound& entry = **found;
    // Missing attributes and an entry that is not a regular file end with the same text as a wrong
    // size. The attributes are known to be present from here on, which the comparison below relies
    // on.
    if (!entry.attributes || !entry.attributes->is(nfs::NfsEntryKind::regular) ||
        entry.attributes->size != file.size_bytes) {
        co_return std::unexpected(remote("origin file size differs from the plan"));
    }
    // A file system mounted inside the repository on the server is never read from.
    if ((*repo)->attributes && entry.attributes->fsid != (*repo)->attributes->fsid) {
        co_return std::unexpected(remote(fmt::format(
            "nfs origin: refusing {}: it lies on another file system than its repository", file.rel_path)));
    }

    // A file whose READ replies show it change while it is read is read once
    // more from its start; a second change fails the read by name. What was
    // read of a changed file is never kept.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto read = co_await read_nfs_bytes(client, session, origin, context, entry.handle, file.size_bytes,
                                            destination, progress);
        // A change during the read is recognised only by this marker inside the error text, so
        // code that wraps the error must keep the marker. Other errors return at once and leave
        // the partial file to be continued.
        if (read || read.error().text.find(nfs::kNfsFileChanged) == std::string::npos) co_return read;
        // The length is taken before the removal, as it is the amount reported as discarded. With
        // file and sidecar gone, the second attempt finds nothing to keep and starts at 0.
        const std::uint64_t thrown = co_await on_blocking(context, [&destination] {
            const std::uint64_t size = destination.size_or_zero();
            (void)destination.remove();
            remove_sidecar_files(destination);
            return size;
        });
        progress(ProgressUpdate::Discarded, thrown);
    }
    co_return std::unexpected(remote(fmt::format("copy failed: {} changed while it was copied", file.rel_path)));
}

// The bytes of the origin file `handle` not yet in `destination`.
asio::awaitable<std::expected<void, SeedError>> read_nfs_bytes(nfs::NfsOriginClient& client, nfs::NfsSession& session,
                                                               const node::SharedOrigin::Nfs& origin,
                                                               const FetchContext& context,
                                                               const nfs::NfsFileHandle& handle, std::uint64_t planned,
                                                               const util::FileAt& destination,
                                                               const OriginReadProgress& progress) {
    auto kept = co_await on_blocking(context, [&destination, planned, &progress] {
        return usable_partial(destination, planned, progress);
    });
    if (!kept) co_return std::unexpected(remote(std::move(kept.error().text)));
    std::uint64_t offset = *kept;
    // Also taken for a planned size of 0, so an empty file is not created here; ensure_empty_file
    // does that later.
    if (offset == planned) co_return std::expected<void, SeedError>{};

    // What counts is the rest still to be read, not the size of the file: 100 MiB with 95 MiB
    // already kept leaves 5 MiB, which goes through the plain loop below.
    if (planned - offset >= kStripedReadMin) {
        nfs::NfsReadProgress striped_progress = [&progress](std::uint64_t bytes) {
            progress(ProgressUpdate::Received, bytes);
        };
        // Lives in this coroutine's frame because read_striped gets only a pointer to it, so it
        // has to last until that call has finished. Without a limiter the pointer is null.
        std::optional<nfs::LimiterPacer<util::BandwidthLimiter>> pacer;
        if (context.limiter) pacer.emplace(*context.limiter);
        auto striped = co_await client.read_striped(origin, handle, destination, offset, planned,
                                                    std::move(striped_progress), pacer ? &*pacer : nullptr);
        if (!striped) co_return std::unexpected(remote(std::move(striped.error())));
        co_return std::expected<void, SeedError>{};
    }

    // Opened for appending, since write_all gives no offsets. The kept length and `offset` are
    // equal at this point, so the appended bytes land where they belong.
    auto partial = co_await on_blocking(context, [&destination, offset] { return open_partial(destination, offset); });
    if (!partial) co_return std::unexpected(remote(std::move(partial.error().text)));
    // The lower bound keeps the loop moving: a session that reported a read size of 0 would
    // otherwise ask for 0 bytes each time and never reach `planned`.
    const std::uint64_t chunk_size = std::max<std::uint32_t>(session.read_size(), 4096);
    nfs::NfsFileWatch watch;
    while (offset < planned) {
        const std::uint64_t chunk = std::min(planned - offset, chunk_size);
        // The same `watch` goes into each read of the file, so replies to different chunks can be
        // held against each other; a new one for each chunk would not see a change between two of
        // them.
        auto bytes = co_await session.read_exact_watched(handle, offset, chunk, watch);
        if (!bytes) co_return std::unexpected(remote(std::move(bytes.error())));
        // Charged after the bytes have arrived, with the size actually received, so the wait
        // delays this write and the next read.
        if (context.limiter) co_await context.limiter->acquire(bytes->size());
        const int fd = partial->fd;
        const int error = co_await on_blocking(context, [fd, &bytes] {
            return write_all(fd, bytes->data(), bytes->size());
        });
        if (error != 0) co_return std::unexpected(remote(fmt::format("write partial file: {}", util::system_text(error))));
        progress(ProgressUpdate::Received, bytes->size());
        offset += bytes->size();
    }
    // The loop ends normally only once `offset` has reached `planned`, so no length check follows
    // as in the mounted copy; what remains is a write error that shows up at the close.
    if (const int error = partial->close_now(); error != 0) {
        co_return std::unexpected(remote(fmt::format("flush partial file: {}", util::system_text(error))));
    }
    co_return std::expected<void, SeedError>{};
}

asio::awaitable<std::expected<void, SeedError>> read_nfs_origin_file(const node::SharedOrigin::Nfs& origin,
                                                                     const FetchContext& context,
                                                                     const protocol::ModelSourcePlanFile& file,
                                                                     util::FileAt destination,
                                                                     OriginReadProgress progress) {
    const std::shared_ptr<nfs::NfsOriginClient> client = nfs::origin_client();
    auto session = co_await client->open(origin);
    if (!session) co_return std::unexpected(remote(std::move(session.error())));
    // The steps return their failures as values, so the session is closed after a failed read as
    // well as after a good one, and the result is passed on unchanged.
    auto result = co_await read_nfs_file_in(*client, **session, origin, context, file, destination, progress);
    co_await (*session)->close();
    co_return result;
}

using Attempt = asio::awaitable<TransferResult>;

Attempt origin_attempt(const FetchContext& context, const protocol::ModelSourcePlanFile& file,
                       const util::FileAt& destination) {
    // Announced before the check for an origin, so the activity names the shared source even when
    // the attempt ends at once with NoOrigin.
    if (context.activity) context.activity->source_switched(file.rel_path, kSharedSourceLabel);
    if (!context.origin || !context.origin_revision) co_return std::unexpected(fetch_error(FetchError::Kind::NoOrigin));
    const std::shared_ptr<TransferActivity> activity = context.activity;
    const std::string rel_path = file.rel_path;
    // Captures copies, not references: the callback moves into the copy job on the blocking pool,
    // which may still be running after this coroutine was cancelled.
    OriginReadProgress progress = [activity, rel_path](ProgressUpdate kind, std::uint64_t bytes) {
        if (activity) activity->add_bytes(rel_path, kSharedSourceLabel, kind, bytes);
    };
    auto read = co_await read_origin_file(context, file, destination, std::move(progress));
    if (!read) {
        FetchError error = fetch_error(FetchError::Kind::Origin);
        error.origin = std::move(read.error());
        co_return std::unexpected(std::move(error));
    }
    // An origin read has no text to pass to verify_staged_file, which gets this empty value
    // instead.
    co_return std::optional<std::string>();
}

Attempt upstream_attempt(const protocol::ModelSourceRef::Upstream& upstream, const FetchContext& context,
                         const protocol::ModelSourcePlanFile& file, const util::FileAt& destination) {
    if (context.activity) context.activity->source_switched(file.rel_path, "upstream");
    DownloadProgress progress(context.activity, file.rel_path, "upstream");
    std::optional<std::string> authorization;
    if (context.hf_token) authorization = fmt::format("Bearer {}", *context.hf_token);
    DownloadSource source{std::move(authorization), upstream.url};
    co_return co_await fetch_by_download(std::move(source), context, destination, file, std::move(progress));
}

struct SourceLabels {
    SourceKind kind;
    std::string activity;  // how the activity credits its bytes
};

// The activity label must be the one under which the attempt credits its bytes, because
// fetch_planned_file reports the restart after a failed verification under it. A peer without a
// name of its own falls back to the general LAN label.
SourceLabels labels_of(const protocol::ModelSourceRef& source) {
    if (std::holds_alternative<protocol::ModelSourceRef::Origin>(source.place)) {
        return {SourceKind::Origin, std::string(kSharedSourceLabel)};
    }
    if (const auto* peer = std::get_if<protocol::ModelSourceRef::Peer>(&source.place)) {
        return {SourceKind::Peer, peer->source.value_or(std::string(kLanPeerLabel))};
    }
    return {SourceKind::Upstream, "upstream"};
}

Attempt attempt_source(const protocol::ModelSourceRef& source, const FetchContext& context,
                       const protocol::ModelSourcePlanFile& file, const util::FileAt& destination) {
    if (const auto* peer = std::get_if<protocol::ModelSourceRef::Peer>(&source.place)) {
        co_return co_await fetch_from_peer(*peer, context, file, destination);
    }
    if (const auto* upstream = std::get_if<protocol::ModelSourceRef::Upstream>(&source.place)) {
        co_return co_await upstream_attempt(*upstream, context, file, destination);
    }
    // Whatever is neither peer nor upstream is run as an origin, while labels_of ends in upstream.
    // A new kind of place therefore needs a branch of its own in both functions.
    co_return co_await origin_attempt(context, file, destination);
}

// A planned empty file exists once a source delivered it: none of the
// transfers has a byte to write, so none creates it.
std::expected<void, FetchError> ensure_empty_file(const util::FileAt& destination) {
    // Without O_TRUNC or O_EXCL, a file that is already there, such as one copy_mounted_file
    // created, is opened and left as it is.
    auto opened = destination.open(O_WRONLY | O_CREAT, 0644);
    if (!opened) {
        return std::unexpected(fetch_error(FetchError::Kind::Io, fmt::format("create empty staged file {}: {}",
                                                                             destination.display,
                                                                             opened.error().message())));
    }
    return {};
}

// `integrity` tells the two failures apart: false when the source did not deliver, true when it
// delivered but the staged file failed the checks afterwards.
FetchAttempt attempt_record(SourceKind kind, const FetchError& error, bool integrity) {
    return {std::string(source_kind_name(kind)), integrity, error.display(), plan_failure_category(error)};
}

}  // namespace

std::expected<util::FileAt, FetchError> staged_file(const FetchContext& context, const std::string& rel_path) {
    if (!context.staging) return std::unexpected(fetch_error(FetchError::Kind::Io, "the plan has no staging folder"));
    // For "a/b/c.bin" the last slash is at 3, which gives the folder "a/b" and the name "c.bin". A
    // path without a slash gives an empty folder part and is its own name.
    const std::size_t slash = rel_path.rfind('/');
    const std::string_view above = slash == std::string::npos ? std::string_view{} : std::string_view(rel_path).substr(0, slash);
    std::string name = slash == std::string::npos ? rel_path : rel_path.substr(slash + 1);
    auto folder = context.staging->descend(above);
    if (!folder) {
        return std::unexpected(fetch_error(FetchError::Kind::Io, fmt::format("create staging subdirectory: {}",
                                                                             folder.error().display())));
    }
    // `folder` ends with this function, so the returned FileAt gets a hold of its own on the
    // directory. The joined path stored beside it is what the error messages show.
    auto held = util::hold_folder(folder->fd());
    if (!held) {
        return std::unexpected(fetch_error(FetchError::Kind::Io, fmt::format("open staging subdirectory {}: {}",
                                                                             folder->path(), held.error().message())));
    }
    return util::FileAt{std::move(*held), std::move(name), fmt::format("{}/{}", context.staging->path(), rel_path)};
}

std::string_view source_kind_name(SourceKind kind) {
    switch (kind) {
        case SourceKind::Origin:
            return "origin";
        case SourceKind::Peer:
            return "peer";
        case SourceKind::Upstream:
            break;
    }
    return "upstream";
}

// Extras go directly before the first upstream source, so nearer places are tried before the
// download: origin, peer A, upstream with the extra peer B becomes origin, peer A, peer B,
// upstream. Without an upstream they go last. Duplicates are not removed, so a source in both
// lists is tried twice.
std::vector<protocol::ModelSourceRef> sources_with_extras(const std::vector<protocol::ModelSourceRef>& planned,
                                                          const std::vector<protocol::ModelSourceRef>& extra) {
    if (extra.empty()) return planned;
    std::vector<protocol::ModelSourceRef> sources;
    sources.reserve(planned.size() + extra.size());
    bool inserted = false;
    for (const protocol::ModelSourceRef& source : planned) {
        // `inserted` keeps the extras from being added again before a second upstream source.
        if (!inserted && std::holds_alternative<protocol::ModelSourceRef::Upstream>(source.place)) {
            sources.insert(sources.end(), extra.begin(), extra.end());
            inserted = true;
        }
        sources.push_back(source);
    }
    if (!inserted) sources.insert(sources.end(), extra.begin(), extra.end());
    return sources;
}

asio::awaitable<std::expected<void, SeedError>> read_origin_file(const FetchContext& context,
                                                                 const protocol::ModelSourcePlanFile& file,
                                                                 util::FileAt destination, OriginReadProgress progress) {
    if (!context.origin) co_return std::unexpected(remote("shared origin is unavailable"));
    if (const auto* path = std::get_if<node::SharedOrigin::Path>(&context.origin->origin)) {
        co_return co_await read_path_origin_file(*path, context, file, std::move(destination), std::move(progress));
    }
    co_return co_await read_nfs_origin_file(std::get<node::SharedOrigin::Nfs>(context.origin->origin), context, file,
                                            std::move(destination), std::move(progress));
}

// `file` is taken by value, so the coroutine keeps its own copy across suspensions; `context` is a
// reference and must stay alive until the coroutine has finished.
asio::awaitable<std::expected<FetchedFile, FetchError>> fetch_planned_file(const FetchContext& context,
                                                                           protocol::ModelSourcePlanFile file) {
    auto placed = co_await on_blocking(context, [&context, &file] { return staged_file(context, file.rel_path); });
    if (!placed) co_return std::unexpected(std::move(placed.error()));
    const util::FileAt destination = std::move(*placed);

    std::vector<protocol::ModelSourceRef> extra;
    // A `live` callback takes precedence and is called without the mutex. Otherwise the list is
    // copied under the lock, which is released before the first transfer is awaited. Either way
    // the extras are read once, so sources added during the attempts are not seen for this file.
    if (context.extra_sources && context.extra_sources->live) {
        extra = context.extra_sources->live();
    } else if (context.extra_sources) {
        const std::lock_guard lock(context.extra_sources->mutex);
        extra = context.extra_sources->sources;
    }
    const std::vector<protocol::ModelSourceRef> sources = sources_with_extras(file.sources, extra);

    std::vector<FetchAttempt> attempts;
    for (const protocol::ModelSourceRef& source : sources) {
        const SourceLabels labels = labels_of(source);
        TransferResult delivered = co_await attempt_source(source, context, file, destination);
        if (!delivered) {
            // Nothing is deleted here, so the next source finds what this one left and decides for
            // itself how much of it can be used.
            attempts.push_back(attempt_record(labels.kind, delivered.error(), false));
            continue;
        }
        std::expected<void, FetchError> checked;
        if (file.size_bytes == 0) checked = co_await on_blocking(context, [&destination] {
            return ensure_empty_file(destination);
        });
        // Runs only if the step for empty files went well; `checked` starts out as success, so
        // files with content come straight here.
        if (checked) checked = co_await verify_staged_file(context, destination, file, std::move(*delivered));
        if (checked) {
            if (context.activity) context.activity->source_chosen(file.rel_path, labels.activity);
            co_return FetchedFile{file.size_bytes, labels.kind};
        }
        // The next source starts from nothing.
        co_await on_blocking(context, [&destination] {
            (void)destination.remove();
            remove_sidecar_files(destination);
        });
        // Sent after the file was removed, so the activity hears of the restart before the next
        // source credits any bytes. A transfer that failed by itself does not send it.
        if (context.activity) context.activity->add_bytes(file.rel_path, labels.activity, ProgressUpdate::Restart, 0);
        attempts.push_back(attempt_record(labels.kind, checked.error(), true));
    }

    // Also reached when the source list is empty; the error then carries no attempts and the
    // logged count is 0.
    multi_source_fetch_logger.warn("all controller-assigned sources failed for model file",
                {{"file", file.rel_path}, {"failures", attempts.size()}});
    FetchError failed = fetch_error(FetchError::Kind::AllSourcesFailed, file.rel_path);
    failed.attempts = std::move(attempts);
    co_return std::unexpected(std::move(failed));
}

}  // namespace tamber_worker::transfer
