/*
 * Implements the NFS origin interface on top of libnfs sessions by passing each request on to the
 * session, walk or transfer functions. A caller opens a session first and hands it back with each
 * walk or seed; session_of turns it into the concrete type those functions need and refuses a
 * session of another kind. Striped reads take the origin instead of a session. The client itself
 * holds only a thread pool, which both transfers share for their work on local files.
 */
#include "nfs/libnfs_client.hpp"

#include <boost/asio/thread_pool.hpp>

#include "util/log.hpp"
#include "nfs/libnfs_session.hpp"
#include "nfs/transfers.hpp"
#include "nfs/walks.hpp"

namespace tamber_worker::nfs {

namespace asio = boost::asio;

namespace {

const log::Target libnfs_client_logger{"tamber_worker::nfs::walk"};

// Local reads and writes of the transfers; small, since the network is the
// bottleneck and the callers' own pools stay free.
constexpr std::size_t kLocalFileThreads = 4;

class LibnfsOriginClient final : public NfsOriginClient {
public:
    // The concrete session is handed out as its interface; session_of makes the way back in the
    // other methods.
    asio::awaitable<NfsResult<std::unique_ptr<NfsSession>>> open(const NfsOrigin& origin) override {
        auto opened = co_await LibnfsSession::open(origin);
        if (!opened) co_return std::unexpected(std::move(opened.error()));
        co_return std::unique_ptr<NfsSession>(std::move(*opened));
    }

    asio::awaitable<NfsResult<std::optional<std::string>>> resolve_ref_revision(
        NfsSession& session, const NfsFileHandle& repository) override {
        LibnfsSession* own = session_of(session);
        if (own == nullptr) co_return std::unexpected(std::string(kForeignSession));
        co_return co_await nfs_resolve_ref_revision(*own, repository);
    }

    asio::awaitable<NfsResult<NfsRepoTree>> walk_repo_tree(NfsSession& session,
                                                           const NfsFileHandle& repository) override {
        LibnfsSession* own = session_of(session);
        if (own == nullptr) co_return std::unexpected(std::string(kForeignSession));
        // The walk fills this local by reference. When it fails, the partly filled tree is dropped
        // and only the error is returned.
        NfsRepoTree tree;
        if (auto walked = co_await nfs_walk_repo_tree(*own, repository, tree); !walked) {
            co_return std::unexpected(std::move(walked.error()));
        }
        co_return tree;
    }

    asio::awaitable<NfsResult<std::vector<std::pair<std::string, std::uint64_t>>>> snapshot_files(
        NfsSession& session, const std::vector<NfsFileHandle>& chain) override {
        LibnfsSession* own = session_of(session);
        if (own == nullptr) co_return std::unexpected(std::string(kForeignSession));
        NfsSnapshotFiles files;
        if (auto walked = co_await nfs_walk_snapshot_tree(*own, chain, files); !walked) {
            co_return std::unexpected(std::move(walked.error()));
        }
        co_return files;
    }

    asio::awaitable<NfsResult<std::optional<NfsFound>>> walk_resolving_symlinks(
        NfsSession& session, const std::vector<NfsFileHandle>& chain,
        const std::vector<std::string>& components) override {
        LibnfsSession* own = session_of(session);
        if (own == nullptr) co_return std::unexpected(std::string(kForeignSession));
        // Must come before chain.back(), which is undefined on an empty vector.
        if (chain.empty()) co_return std::unexpected("nfs origin: empty walk stack");
        co_return co_await nfs_walk_resolving_symlinks(*own, chain, chain.back(), components, 0);
    }

    asio::awaitable<NfsResult<std::uint64_t>> walk_dir_size(NfsSession& session, const NfsFileHandle& directory,
                                                            const std::string& name) override {
        LibnfsSession* own = session_of(session);
        if (own == nullptr) co_return std::unexpected(std::string(kForeignSession));
        bool cut = false;
        // `cut` is set by the walk and is separate from failure: a tree that is too deep still
        // yields a size, with a warning in the log.
        auto size = co_await nfs_walk_dir(*own, directory, name, cut);
        if (size && cut) {
            // Otherwise the reported size would be short without a trace.
            libnfs_client_logger.warn("nfs origin: directory tree deeper than 16 levels; its size leaves out what lies below",
                        {{"repository", name}, {"origin", origin_label(own->origin())}});
        }
        co_return size;
    }

    asio::awaitable<NfsResult<void>> seed_tree(NfsSession& session, const std::filesystem::path& local,
                                               const NfsFileHandle& remote, NfsPacer* pacer,
                                               NfsSeedSources* sources) override {
        LibnfsSession* own = session_of(session);
        if (own == nullptr) co_return std::unexpected(std::string(kForeignSession));
        // Runs on the caller's session, with pool_ for the local side. `pacer` and `sources` are
        // pointers passed on as they came, null included.
        co_return co_await nfs_seed_tree(*own, pool_, local, remote, pacer, sources, 0);
    }

    asio::awaitable<NfsResult<void>> read_striped(const NfsOrigin& origin, const NfsFileHandle& file,
                                                  const util::FileAt& partial, std::uint64_t start,
                                                  std::uint64_t end, NfsReadProgress progress,
                                                  NfsPacer* pacer) override {
        // No session is taken, so there is no foreign-session check; the transfer gets the origin
        // itself.
        co_return co_await nfs_read_striped(pool_, origin, file, partial, start, end, std::move(progress), pacer);
    }

private:
    static constexpr std::string_view kForeignSession = "nfs origin: the session belongs to another client";

    // The cast gives null when the session is of another implementation. Each caller tests for
    // that before anything is sent, since the walks use members the interface does not promise.
    static LibnfsSession* session_of(NfsSession& session) { return dynamic_cast<LibnfsSession*>(&session); }

    // Destroying the pool stops it and joins its threads, so the client should not be destroyed
    // from one of them.
    asio::thread_pool pool_{kLocalFileThreads};
};

}  // namespace

// Each call makes a separate client with its own threads; share the returned pointer rather than
// calling again.
std::shared_ptr<NfsOriginClient> make_libnfs_client() { return std::make_shared<LibnfsOriginClient>(); }

}  // namespace tamber_worker::nfs
