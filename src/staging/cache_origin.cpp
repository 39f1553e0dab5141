/*
 * Answers two questions about a shared origin, for both forms it can take. An origin given as a
 * host path is examined with ordinary file system calls in a job on the blocking pool, while an
 * NFS origin is asked through a session awaited in the coroutine itself. Once such a session is
 * open, its results and errors are kept until it has been closed, and only then returned.
 */
#include "staging/cache_origin.hpp"

#include <sys/stat.h>

#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "cache/hub_layout.hpp"
#include "nfs/origin.hpp"
#include "util/blocking.hpp"

// GCC 12 misreads the coroutine frame's own operator new/delete pair as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::staging {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The error code overloads report failure without throwing. A path whose status cannot be read
// makes `exists` return false as well, so it gets the "not mounted" text.
std::optional<std::string> mounted_unreadable_reason(const std::string& host_path) {
    std::error_code error;
    if (!fs::exists(host_path, error)) return fmt::format("shared origin not mounted at {}", host_path);
    // Constructing the iterator opens the folder, which is the actual test; an empty folder sets
    // no error and counts as readable.
    fs::directory_iterator listing(host_path, error);
    if (error) return fmt::format("shared origin not readable: {} ({})", host_path, error.message());
    return std::nullopt;
}

std::optional<std::string> mounted_snapshot_revision(const fs::path& root, const std::string& repo_id) {
    const fs::path repo = cache::hub_repo_dir(root, repo_id);
    if (!cache::has_resolved_snapshot(repo)) return std::nullopt;
    return cache::resolve_ref_revision(repo);
}

}  // namespace

asio::awaitable<std::optional<std::string>> origin_unreadable_reason(const node::SharedOrigin& origin,
                                                                     asio::thread_pool& blocking) {
    if (const auto* mounted = std::get_if<node::SharedOrigin::Path>(&origin.origin)) {
        // The job owns a copy of the path, so nothing on the pool thread refers back to `origin`.
        auto job = [path = mounted->host_path] { return mounted_unreadable_reason(path); };
        co_return co_await util::run_blocking(blocking, std::move(job));
    }
    auto session = co_await nfs::origin_client()->open(std::get<node::SharedOrigin::Nfs>(origin.origin));
    if (!session) co_return std::move(session.error());
    // The entries are dropped, as only the success of the listing matters here.
    auto listed = co_await (*session)->read_dir_all((*session)->root());
    co_await (*session)->close();
    if (!listed) co_return std::move(listed.error());
    co_return std::nullopt;
}

asio::awaitable<std::expected<std::optional<std::string>, std::string>> origin_snapshot_revision(
    const node::SharedOrigin& origin, std::string repo_id, asio::thread_pool& blocking) {
    if (const auto* mounted = std::get_if<node::SharedOrigin::Path>(&origin.origin)) {
        auto job = [root = fs::path(mounted->host_path), repo_id] { return mounted_snapshot_revision(root, repo_id); };
        co_return co_await util::run_blocking(blocking, std::move(job));
    }
    const auto client = nfs::origin_client();
    auto session = co_await client->open(std::get<node::SharedOrigin::Nfs>(origin.origin));
    if (!session) co_return std::unexpected(std::move(session.error()));
    nfs::NfsSession& open = **session;
    // Starts as a success holding no revision. A hub, repository, ref or snapshot that is absent
    // leaves it so; only a failed call turns it into an error.
    std::expected<std::optional<std::string>, std::string> held = std::nullopt;
    auto hub = co_await open.lookup(open.root(), std::string(cache::kHubDirName));
    if (!hub) {
        held = std::unexpected(std::move(hub.error()));
    } else if (*hub) {
        auto repo = co_await open.lookup((*hub)->handle, cache::repo_dir_name(repo_id));
        if (!repo) {
            held = std::unexpected(std::move(repo.error()));
        } else if (*repo) {
            auto revision = co_await client->resolve_ref_revision(open, (*repo)->handle);
            if (!revision) {
                held = std::unexpected(std::move(revision.error()));
            } else if (*revision) {
                const std::vector<nfs::NfsFileHandle> chain{(*repo)->handle};
                const std::vector<std::string> components{"snapshots", **revision};
                auto snapshot = co_await client->walk_resolving_symlinks(open, chain, components);
                if (!snapshot) {
                    held = std::unexpected(std::move(snapshot.error()));
                } else if (*snapshot) {
                    // Set only after the walk found the snapshot, so a ref naming an absent one
                    // yields none.
                    held = *revision;
                }
            }
        }
    }
    // The branches above assign `held` instead of returning, so that each of them reaches this
    // close.
    co_await open.close();
    co_return held;
}

}  // namespace tamber_worker::staging
