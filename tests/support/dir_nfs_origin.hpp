// A stand-in NFS origin client that serves a local directory: the origin's
// root is `root` (an export path and subpath in the settings are ignored),
// file handles are the "/"-separated paths relative to it. It counts open and
// closed sessions and can be told to fail an open or one named operation, so
// the NFS branches of the cache and the transfers run against real files.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "util/file_at.hpp"
#include "nfs/origin.hpp"

namespace tamber_worker::testing {

class DirNfsOrigin final : public nfs::NfsOriginClient, public std::enable_shared_from_this<DirNfsOrigin> {
public:
    explicit DirNfsOrigin(std::filesystem::path root) : root_(std::move(root)) {}

    // An open fails with `text` while set.
    void fail_open(std::optional<std::string> text);
    // The named operation ("fsstat", "lookup", "read_dir_all", "read_exact",
    // "read_small_file", "read_link", "mkdir", "write_file", "write_at",
    // "symlink", "rename", "remove", "remove_tree", "resolve_ref_revision",
    // "walk_repo_tree", "snapshot_files", "walk_resolving_symlinks",
    // "walk_dir_size", "seed_tree", "read_striped") fails with `text`.
    void fail_operation(const std::string& operation, std::string text);
    void clear_failures();
    // Free and total bytes that fsstat reports (default: the real file system's).
    void set_space(std::optional<nfs::NfsSpace> space);

    [[nodiscard]] int sessions_opened() const { return opened_.load(); }
    [[nodiscard]] int sessions_closed() const { return closed_.load(); }
    [[nodiscard]] int sessions_live() const { return live_.load(); }
    // The READs (read_exact) each session made, by the order it was opened in
    // (the first is 1).
    [[nodiscard]] std::map<int, int> reads_per_session() const;
    [[nodiscard]] const std::filesystem::path& root() const { return root_; }

    // The handle of a path relative to the root ("" is the root).
    [[nodiscard]] static nfs::NfsFileHandle handle_of(const std::string& relative);

    boost::asio::awaitable<nfs::NfsResult<std::unique_ptr<nfs::NfsSession>>> open(
        const nfs::NfsOrigin& origin) override;
    boost::asio::awaitable<nfs::NfsResult<std::optional<std::string>>> resolve_ref_revision(
        nfs::NfsSession& session, const nfs::NfsFileHandle& repository) override;
    boost::asio::awaitable<nfs::NfsResult<nfs::NfsRepoTree>> walk_repo_tree(
        nfs::NfsSession& session, const nfs::NfsFileHandle& repository) override;
    boost::asio::awaitable<nfs::NfsResult<std::vector<std::pair<std::string, std::uint64_t>>>> snapshot_files(
        nfs::NfsSession& session, const std::vector<nfs::NfsFileHandle>& chain) override;
    boost::asio::awaitable<nfs::NfsResult<std::optional<nfs::NfsFound>>> walk_resolving_symlinks(
        nfs::NfsSession& session, const std::vector<nfs::NfsFileHandle>& chain,
        const std::vector<std::string>& components) override;
    boost::asio::awaitable<nfs::NfsResult<std::uint64_t>> walk_dir_size(nfs::NfsSession& session,
                                                                        const nfs::NfsFileHandle& directory,
                                                                        const std::string& name) override;
    boost::asio::awaitable<nfs::NfsResult<void>> seed_tree(nfs::NfsSession& session,
                                                           const std::filesystem::path& local,
                                                           const nfs::NfsFileHandle& remote,
                                                           nfs::NfsPacer* pacer,
                                                           nfs::NfsSeedSources* sources) override;
    boost::asio::awaitable<nfs::NfsResult<void>> read_striped(const nfs::NfsOrigin& origin,
                                                              const nfs::NfsFileHandle& file,
                                                              const util::FileAt& partial,
                                                              std::uint64_t start, std::uint64_t end,
                                                              nfs::NfsReadProgress progress,
                                                              nfs::NfsPacer* pacer) override;

    // Used by the sessions.
    [[nodiscard]] std::optional<std::string> failure(const std::string& operation) const;
    [[nodiscard]] std::filesystem::path path_of(const nfs::NfsFileHandle& handle) const;
    [[nodiscard]] std::optional<nfs::NfsSpace> space() const;
    void session_closed(bool unmounted);
    void session_read(int session);

private:
    std::filesystem::path root_;
    mutable std::mutex mutex_;
    std::optional<std::string> open_failure_;
    std::map<std::string, std::string> failures_;
    std::optional<nfs::NfsSpace> space_;
    std::map<int, int> reads_;
    std::atomic<int> opened_{0};
    std::atomic<int> closed_{0};
    std::atomic<int> live_{0};
};

}  // namespace tamber_worker::testing
