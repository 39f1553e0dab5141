/*
 * Holds the one NFS client the process uses and builds the label that names an origin in messages.
 * The client sits in a slot behind a mutex: callers fetch a shared pointer to it, and an install
 * swaps the slot's content for later callers. Until something is installed, the slot holds a
 * client whose operations all fail with a text saying that the build has no NFS support.
 */
#include "nfs/origin.hpp"

#include <mutex>
#include <string_view>

#include <fmt/format.h>

namespace tamber_worker::nfs {
namespace {

// The client of a build that cannot speak NFS: every open fails, so every
// operation on an NFS origin reports that instead of doing anything.
class NoNfsClient final : public NfsOriginClient {
public:
    // Hands out no session, so code that opens one first stops here, with the origin named in the
    // error.
    boost::asio::awaitable<NfsResult<std::unique_ptr<NfsSession>>> open(const NfsOrigin& origin) override {
        co_return std::unexpected(
            fmt::format("nfs origin: {} cannot be reached: this worker build has no NFS client", origin_label(origin)));
    }
    boost::asio::awaitable<NfsResult<std::optional<std::string>>> resolve_ref_revision(NfsSession&,
                                                                                       const NfsFileHandle&) override {
        // The conversion is written out because std::string is not built implicitly from a
        // string_view, and the result's error type is std::string.
        co_return std::unexpected(std::string(kNoClient));
    }
    boost::asio::awaitable<NfsResult<NfsRepoTree>> walk_repo_tree(NfsSession&, const NfsFileHandle&) override {
        co_return std::unexpected(std::string(kNoClient));
    }
    boost::asio::awaitable<NfsResult<std::vector<std::pair<std::string, std::uint64_t>>>> snapshot_files(
        NfsSession&, const std::vector<NfsFileHandle>&) override {
        co_return std::unexpected(std::string(kNoClient));
    }
    boost::asio::awaitable<NfsResult<std::optional<NfsFound>>> walk_resolving_symlinks(
        NfsSession&, const std::vector<NfsFileHandle>&, const std::vector<std::string>&) override {
        co_return std::unexpected(std::string(kNoClient));
    }
    boost::asio::awaitable<NfsResult<std::uint64_t>> walk_dir_size(NfsSession&, const NfsFileHandle&) override {
        co_return std::unexpected(std::string(kNoClient));
    }
    boost::asio::awaitable<NfsResult<void>> seed_tree(NfsSession&, const std::filesystem::path&, const NfsFileHandle&,
                                                      util::BandwidthLimiter*) override {
        co_return std::unexpected(std::string(kNoClient));
    }
    boost::asio::awaitable<NfsResult<void>> read_striped(const NfsOrigin&, const NfsFileHandle&,
                                                         const std::filesystem::path&, std::uint64_t, std::uint64_t,
                                                         NfsReadProgress, util::BandwidthLimiter*) override {
        co_return std::unexpected(std::string(kNoClient));
    }

private:
    static constexpr std::string_view kNoClient = "nfs origin: this worker build has no NFS client";
};

// Guards client_slot, which must be touched only while this is held.
std::mutex& client_mutex() {
    static std::mutex mutex;
    return mutex;
}

// A static inside the function is built on first use, so the slot is ready even for a caller that
// runs during static initialization.
std::shared_ptr<NfsOriginClient>& client_slot() {
    static std::shared_ptr<NfsOriginClient> client = std::make_shared<NoNfsClient>();
    return client;
}

// Returns a view into `text`, which must outlive it. Inner slashes stay: "//srv//models/" gives
// "srv//models", and "/" gives an empty view.
std::string_view trim_slashes(std::string_view text) {
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

}  // namespace

// Returns a copy of the pointer, so a caller keeps its client alive even when another is installed
// meanwhile.
std::shared_ptr<NfsOriginClient> origin_client() {
    const std::lock_guard lock(client_mutex());
    return client_slot();
}

// An empty pointer installs a NoNfsClient, so the slot is never null. The replaced client may be
// destroyed right here, under the lock, so its destructor must not call origin_client or this
// function: the mutex is not recursive.
void install_origin_client(std::shared_ptr<NfsOriginClient> client) {
    const std::lock_guard lock(client_mutex());
    client_slot() = client ? std::move(client) : std::make_shared<NoNfsClient>();
}

std::string origin_label(const NfsOrigin& origin) {
    const std::string_view export_path = trim_slashes(origin.export_path);
    if (origin.subpath) return fmt::format("nfs://{}/{}/{}", origin.host, export_path, trim_slashes(*origin.subpath));
    return fmt::format("nfs://{}/{}", origin.host, export_path);
}

}  // namespace tamber_worker::nfs
