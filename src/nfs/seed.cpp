#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "nfs/transfers.hpp"
#include "nfs/walks.hpp"
#include "util/blocking.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace tamber_worker::nfs {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// A file restarts from its start at most this often after the server lost
// uncommitted data.
constexpr int kUploadRestarts = 3;

enum class LocalKind { directory, symlink, regular, other };

struct LocalEntry {
    std::string name;
    fs::path path;
    LocalKind kind = LocalKind::other;
    std::uint64_t size = 0;
    std::string target;
};

// The entries of a local directory in the order the file system gives them,
// none of them followed.
std::expected<std::vector<LocalEntry>, std::string> list_local(const fs::path& directory) {
    std::vector<LocalEntry> entries;
    std::error_code error;
    fs::directory_iterator it(directory, error);
    if (error) return std::unexpected(fmt::format("read local dir: {}", error.message()));
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
        if (error) return std::unexpected(fmt::format("read local dir: {}", error.message()));
        LocalEntry entry;
        entry.path = it->path();
        entry.name = util::utf8_lossy(entry.path.filename().native());
        const fs::file_status status = fs::symlink_status(entry.path, error);
        if (error) return std::unexpected(fmt::format("stat local entry: {}", error.message()));
        switch (status.type()) {
            case fs::file_type::directory: entry.kind = LocalKind::directory; break;
            case fs::file_type::symlink: {
                entry.kind = LocalKind::symlink;
                const fs::path target = fs::read_symlink(entry.path, error);
                if (error) return std::unexpected(fmt::format("read local symlink: {}", error.message()));
                entry.target = util::utf8_lossy(target.native());
                break;
            }
            case fs::file_type::regular:
                entry.kind = LocalKind::regular;
                entry.size = fs::file_size(entry.path, error);
                if (error) return std::unexpected(fmt::format("stat local file: {}", error.message()));
                break;
            default: entry.kind = LocalKind::other; break;
        }
        entries.push_back(std::move(entry));
    }
    if (error) return std::unexpected(fmt::format("read local dir: {}", error.message()));
    return entries;
}

struct LocalRead {
    int error = 0;
    std::string bytes;
};

LocalRead read_local(int fd, std::uint64_t offset, std::size_t count) {
    LocalRead read;
    read.bytes.resize(count);
    for (;;) {
        const ssize_t got = ::pread(fd, read.bytes.data(), count, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            read.error = errno;
            read.bytes.clear();
        } else {
            read.bytes.resize(static_cast<std::size_t>(got));
        }
        return read;
    }
}

// Sends the local file from `start` into the remote file, block by block,
// each paced before it goes. When the server loses uncommitted bytes (its
// write verifier changed) the file is sent again from its start.
asio::awaitable<NfsResult<void>> nfs_upload_file(LibnfsSession& session, asio::thread_pool& pool,
                                                 const fs::path& local, const NfsFileHandle& remote,
                                                 std::uint64_t start, NfsPacer* pacer) {
    auto open_job = [&local] { return ::open(local.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK); };
    util::UniqueFd in(co_await util::run_blocking(pool, open_job));
    if (!in.valid()) co_return std::unexpected(fmt::format("open local file: {}", std::strerror(errno)));
    const std::size_t block = std::max<std::uint32_t>(session.write_size(), 4096);
    std::uint64_t offset = start;
    for (int restarts = 0;;) {
        const int fd = in.get();
        auto read_job = [fd, offset, block] { return read_local(fd, offset, block); };
        LocalRead read = co_await util::run_blocking(pool, read_job);
        if (read.error != 0) co_return std::unexpected(fmt::format("read local file: {}", std::strerror(read.error)));
        if (read.bytes.empty()) co_return NfsResult<void>{};
        if (pacer != nullptr) co_await pacer->acquire(read.bytes.size());
        auto outcome = co_await session.write_all(remote, offset, read.bytes);
        if (!outcome) co_return std::unexpected(std::move(outcome.error()));
        if (*outcome == NfsWriteOutcome::verifier_changed) {
            if (++restarts > kUploadRestarts) {
                co_return std::unexpected(
                    fmt::format("nfs origin write: the server kept restarting while {} was sent", local.string()));
            }
            offset = 0;
            continue;
        }
        offset += read.bytes.size();
    }
}

asio::awaitable<NfsResult<void>> seed_regular_file(LibnfsSession& session, asio::thread_pool& pool,
                                                   const LocalEntry& entry, const NfsFileHandle& remote,
                                                   NfsPacer* pacer) {
    auto found = co_await session.lookup(remote, entry.name);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (*found) {
        const NfsFound& existing = **found;
        const bool regular = !existing.attributes || existing.attributes->is(NfsEntryKind::regular);
        if (regular) {
            const std::uint64_t remote_size = existing.attributes ? existing.attributes->size : 0;
            if (remote_size == entry.size) co_return NfsResult<void>{};
            if (remote_size < entry.size) {
                co_return co_await nfs_upload_file(session, pool, entry.path, existing.handle, remote_size, pacer);
            }
            if (auto removed = co_await session.remove(remote, entry.name); !removed) co_return removed;
        } else if (auto removed = co_await session.remove_tree(remote, entry.name); !removed) {
            // A directory or link where the file goes is cleared first.
            co_return removed;
        }
    }
    auto created = co_await session.create(remote, entry.name, false);
    if (!created) co_return std::unexpected(std::move(created.error()));
    co_return co_await nfs_upload_file(session, pool, entry.path, *created, 0, pacer);
}

}  // namespace

asio::awaitable<NfsResult<void>> nfs_seed_tree(LibnfsSession& session, asio::thread_pool& pool, const fs::path& local,
                                               const NfsFileHandle& remote, NfsPacer* pacer, std::uint32_t depth) {
    if (depth > kNfsWalkDepthLimit) co_return std::unexpected("nfs origin: local tree too deep");
    auto list_job = [&local] { return list_local(local); };
    auto entries = co_await util::run_blocking(pool, list_job);
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    for (const LocalEntry& entry : *entries) {
        switch (entry.kind) {
            case LocalKind::other:
                // FIFOs, sockets and devices are never opened: reading one could block for good.
                co_return std::unexpected(fmt::format("unsupported local entry {}", entry.path.string()));
            case LocalKind::directory: {
                auto found = co_await session.lookup(remote, entry.name);
                if (!found) co_return std::unexpected(std::move(found.error()));
                NfsFileHandle directory;
                if (*found && (!(*found)->attributes || (*found)->attributes->is(NfsEntryKind::directory))) {
                    directory = std::move((*found)->handle);
                } else {
                    auto made = co_await session.mkdir(remote, entry.name);
                    if (!made) co_return std::unexpected(std::move(made.error()));
                    directory = std::move(*made);
                }
                auto seeded = co_await nfs_seed_tree(session, pool, entry.path, directory, pacer, depth + 1);
                if (!seeded) co_return seeded;
                break;
            }
            case LocalKind::symlink: {
                if (auto cleared = co_await session.remove_tree(remote, entry.name); !cleared) co_return cleared;
                if (auto linked = co_await session.symlink(remote, entry.name, entry.target); !linked) co_return linked;
                break;
            }
            case LocalKind::regular: {
                auto seeded = co_await seed_regular_file(session, pool, entry, remote, pacer);
                if (!seeded) co_return seeded;
                break;
            }
        }
    }
    co_return NfsResult<void>{};
}

}  // namespace tamber_worker::nfs
