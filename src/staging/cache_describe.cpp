// Two read-only questions about models: the weights manifest of one exact
// revision in the primary cache (cmd:describe_model_files), and whether the
// shared origin is reachable, how fast it reads and whether it holds a model
// (cmd:probe_origin).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <variant>

#include <fmt/format.h>

#include "cache/cache_status.hpp"
#include "cache/copy_support.hpp"
#include "cache/hub_layout.hpp"
#include "cache/origin_listing.hpp"
#include "cache/origin_root.hpp"
#include "cache/primary_cache.hpp"
#include "cache/repository.hpp"
#include "nfs/origin.hpp"
#include "protocol/staging.hpp"
#include "staging/cache_snapshot_files.hpp"
#include "staging/cache_support.hpp"
#include "staging/helpers.hpp"
#include "staging/module.hpp"
#include "util/blocking.hpp"
#include "util/exception_text.hpp"
#include "util/unique_fd.hpp"

// GCC 12 misreads the coroutine frame's own operator new/delete pair as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::staging {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using router::CommandError;
using router::CommandResult;

namespace {

// ---------------------------------------------------------------------------
// cmd:describe_model_files

std::string lower_ascii(std::string text) {
    // Only the letters A to Z change, whatever the locale, so "AB12" becomes "ab12"; all other
    // bytes pass through as they are.
    for (char& c : text) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    return text;
}

using DescribeResult = std::expected<protocol::WeightsManifest, CommandError>;

// Runs blocking file calls, so the command handler hands it to the blocking pool. The checks go
// from the outside in: hub, repository folder, revision, snapshot folder, then the manifest. Each
// relies on the one before it, and the first that fails decides the error text.
DescribeResult describe_primary_model(const cache::PrimaryCache& primary, const std::string& node_id,
                                      const protocol::DescribeModelFilesPayload& request) {
    const auto fail = [](std::string text) { return std::unexpected(CommandError::message(std::move(text))); };
    // Both lambdas capture or build on locals by reference, so they must stay within this call.
    // This one serves each case where nothing could be found or read, with the system's own
    // wording as the reason.
    const auto absent = [&](const std::error_code& error) {
        return fail(fmt::format("model {} is not present in the primary cache: {}", request.hf_repo, error.message()));
    };
    // The hub is optional, and its descriptor is asked for only once it is known to exist.
    if (!primary.hub) return absent(std::make_error_code(std::errc::no_such_file_or_directory));
    const int hub_fd = primary.hub_fd();
    // Only the worker's own repository folder is described as the model:
    // another user's entry or a link at the name is refused, never followed.
    const std::string name = cache::repo_dir_name(request.hf_repo);
    // Three outcomes are kept apart: an error is a refusal, an empty value means there is no such
    // folder, and a filled one is the repository held open for the rest of the call.
    auto opened = cache::Repository::open(hub_fd, name, primary.hub_path());
    if (!opened) {
        const cache::RepositoryRefusal& refusal = opened.error();
        if (refusal.kind == cache::RepositoryRefusal::Kind::Unreadable) return absent(refusal.error);
        // The entry is already refused here; its status only picks the wording. A link gets a
        // message of its own, anything else, or a status that can't be read, gets the refusal's
        // text.
        const auto status = primary.entry_status(name);
        if (status && S_ISLNK(status->st_mode)) return fail("model repository resolves outside the primary cache");
        return fail(fmt::format("model {} is not described from the primary cache: {}", request.hf_repo, refusal.text));
    }
    if (!*opened) return absent(std::make_error_code(std::errc::no_such_file_or_directory));
    const cache::Repository& repository = **opened;

    const auto resolved = repository.revision();
    if (!resolved) return fail(fmt::format("model {} has no complete exact revision", request.hf_repo));
    // Letter case is ignored for the comparison alone. A request for "ABC1" matches a stored
    // "abc1", and the path and the manifest below still use the stored spelling.
    if (lower_ascii(*resolved) != lower_ascii(request.revision)) {
        return fail(fmt::format("model {} holds revision {}, not {}", request.hf_repo, *resolved, request.revision));
    }
    // A revision can be resolved while its snapshot folder is missing or is not a directory, so
    // the folder itself is checked before its files are described.
    const auto snapshot_status = repository.status_beneath("snapshots/" + *resolved);
    if (!snapshot_status || !S_ISDIR(snapshot_status->st_mode)) {
        return fail(fmt::format("model {} revision {} is incomplete", request.hf_repo, *resolved));
    }
    // The files are read through the folder held; its verification marker
    // lies beside it in the hub.
    auto manifest = describe_snapshot_files(node_id, repository, *resolved);
    if (!manifest) {
        const std::string text = manifest.error().display();
        // A category is attached only to the manifest errors that map to one; the rest go out as
        // plain text. The text is the same in both cases.
        if (const auto category = weights_error_category(manifest.error())) {
            return std::unexpected(CommandError::categorized(text, *category));
        }
        return fail(text);
    }
    return std::move(*manifest);
}

// ---------------------------------------------------------------------------
// cmd:probe_origin

constexpr std::uint64_t kReadSampleBytes = 8ull * 1024 * 1024;
// A full sample takes at least eight reads of this size. Short reads can carry the total past the
// sample size, by less than one piece.
constexpr std::uint64_t kReadPieceBytes = 1024ull * 1024;

using Clock = std::chrono::steady_clock;

// MB (10^6 bytes) per second, the elapsed time floored at a microsecond,
// rounded to two decimals.
double read_rate_mbps(std::uint64_t bytes, Clock::duration elapsed) {
    // The floor keeps the division finite when the clock shows no time passed.
    const double seconds = std::max(std::chrono::duration<double>(elapsed).count(), 0.000001);
    // For example, 8 MiB in half a second is 8.388608 MB / 0.5 = 16.777216, which is scaled to
    // 1677.7216, rounded to 1678 and returned as 16.78.
    return std::round(static_cast<double>(bytes) / 1'000'000.0 / seconds * 100.0) / 100.0;
}

// Blocking. Reads up to 8 MiB of the largest blob of a mounted origin: its
// hub held from the judged root, each repository and its blobs folder
// opened beneath it without following a link, the blob opened from there.
std::optional<double> measure_mounted_origin(const fs::path& root) {
    // A hub that can't be opened and a hub that isn't there both end without a rate.
    auto hub = cache::open_origin_hub_to_read(root);
    if (!hub || !*hub) return std::nullopt;
    const int hub_fd = (*hub)->fd.get();
    std::vector<std::string> names = cache::list_repo_dir_names_at(hub_fd);
    // Sorting makes ties between repositories repeatable: of two equally large blobs, the one in
    // the repository that sorts first is kept.
    std::ranges::sort(names);
    // The blobs folder holding the largest blob, and its name and size.
    struct Largest {
        // Shared ownership keeps the winning folder's descriptor open after the loop has moved on,
        // since the blob is opened beneath it later. The descriptor of a folder that is beaten
        // closes with its last owner.
        std::shared_ptr<util::UniqueFd> blobs;
        std::string name;
        std::uint64_t size = 0;
    };
    std::optional<Largest> largest;
    for (const std::string& name : names) {
        const util::UniqueFd repo(::openat(hub_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!repo.valid()) continue;
        auto blobs = std::make_shared<util::UniqueFd>(
            ::openat(repo.get(), "blobs", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!blobs->valid()) continue;
        for (const std::string& blob : cache::dir_entry_names(cache::copy_detail::held_path(blobs->get()))) {
            struct stat info {};
            // Links, folders and empty files are passed over, so the size is positive and its
            // conversion to unsigned below loses nothing.
            if (::fstatat(blobs->get(), blob.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
                info.st_size <= 0) {
                continue;
            }
            const auto size = static_cast<std::uint64_t>(info.st_size);
            // Only a strictly larger blob replaces the current one: with sizes 5, 9 and 9 the
            // second is kept.
            if (!largest || size > largest->size) largest = Largest{blobs, blob, size};
        }
    }
    if (!largest) return std::nullopt;
    // The name may have changed hands since its status was read. O_NOFOLLOW refuses a link put
    // there, and O_NONBLOCK keeps the open from waiting if it is now a pipe.
    const int fd = ::openat(largest->blobs->get(), largest->name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    // The buffer is allocated before the clock starts, so its cost stays out of the rate.
    std::vector<char> piece(kReadPieceBytes);
    std::uint64_t read_bytes = 0;
    bool failed = false;
    const Clock::time_point started = Clock::now();
    while (read_bytes < kReadSampleBytes) {
        const ssize_t got = ::read(fd, piece.data(), piece.size());
        // A read error discards the whole sample instead of reporting a rate for the part already
        // read.
        if (got < 0) {
            failed = true;
            break;
        }
        // End of file: a blob smaller than the sample is rated on the bytes it had.
        if (got == 0) break;
        read_bytes += static_cast<std::uint64_t>(got);
    }
    // Taken before the close, so that only the reads are timed.
    const Clock::duration elapsed = Clock::now() - started;
    ::close(fd);
    if (failed || read_bytes == 0) return std::nullopt;
    return read_rate_mbps(read_bytes, elapsed);
}

// The handle of a listed entry, looked up when the listing carried none.
asio::awaitable<std::optional<nfs::NfsFileHandle>> entry_handle(nfs::NfsSession& session,
                                                                const nfs::NfsFileHandle& directory,
                                                                const nfs::NfsDirEntry& entry) {
    if (entry.handle) co_return *entry.handle;
    auto found = co_await session.lookup(directory, entry.name);
    // A failed lookup and a name that no longer exists look the same to the callers, which skip
    // the entry.
    if (!found || !*found) co_return std::nullopt;
    co_return (*found)->handle;
}

// The counterpart of the mounted measurement, over an open NFS session: it picks the largest
// non-empty regular blob under the hub and times reads from its start. Failing to list one
// repository only skips it, while a failed read of the chosen blob ends without a rate.
asio::awaitable<std::optional<double>> measure_nfs_session(nfs::NfsSession& session) {
    const std::string hub_name(cache::kHubDirName);
    auto hub = co_await session.lookup(session.root(), hub_name);
    if (!hub || !*hub) co_return std::nullopt;
    auto listing = co_await session.read_dir_all((*hub)->handle);
    if (!listing) co_return std::nullopt;
    std::ranges::sort(*listing, {}, &nfs::NfsDirEntry::name);

    std::optional<std::pair<nfs::NfsFileHandle, std::uint64_t>> largest;
    for (const nfs::NfsDirEntry& repo : *listing) {
        if (!repo.name.starts_with(cache::kRepoDirPrefix)) continue;
        // An entry listed without attributes is still tried, as the lookup of its blobs folder
        // settles the matter. Blobs get no such leniency below, because without attributes their
        // size is unknown.
        if (repo.attributes && !repo.attributes->is(nfs::NfsEntryKind::directory)) continue;
        auto repo_handle = co_await entry_handle(session, (*hub)->handle, repo);
        if (!repo_handle) continue;
        const std::string blobs_name = "blobs";
        auto blobs = co_await session.lookup(*repo_handle, blobs_name);
        if (!blobs || !*blobs) continue;
        auto blob_listing = co_await session.read_dir_all((*blobs)->handle);
        if (!blob_listing) continue;
        for (const nfs::NfsDirEntry& blob : *blob_listing) {
            if (!blob.attributes || !blob.attributes->is(nfs::NfsEntryKind::regular) || blob.attributes->size == 0) {
                continue;
            }
            // Compared before the handle is fetched, so a lookup is spent only on a blob that
            // would become the largest.
            if (largest && blob.attributes->size <= largest->second) continue;
            auto blob_handle = co_await entry_handle(session, (*blobs)->handle, blob);
            // When no handle can be had, the previous largest stays in place.
            if (blob_handle) largest.emplace(std::move(*blob_handle), blob.attributes->size);
        }
    }
    if (!largest) co_return std::nullopt;

    const std::uint64_t planned = std::min(largest->second, kReadSampleBytes);
    // At least 1, because a read size of zero would leave the offset where it is and the loop
    // would not end.
    const std::uint64_t piece = std::max<std::uint64_t>(session.read_size(), 1);
    const Clock::time_point started = Clock::now();
    for (std::uint64_t offset = 0; offset < planned; offset += piece) {
        // The last read is cut to what remains. With 2,500,000 bytes planned and pieces of
        // 1,048,576, the offsets are 0, 1,048,576 and 2,097,152, and the last read asks for
        // 402,848 bytes.
        auto read = co_await session.read_exact(largest->first, offset, std::min(piece, planned - offset));
        if (!read) co_return std::nullopt;
    }
    co_return read_rate_mbps(planned, Clock::now() - started);
}

// A mounted origin is measured with blocking calls on the pool, an NFS origin by awaiting its
// session here. An empty result means that no rate could be taken, for whatever reason.
asio::awaitable<std::optional<double>> measure_origin_read(const node::SharedOrigin& origin,
                                                           asio::thread_pool& blocking) {
    if (const auto* mounted = std::get_if<node::SharedOrigin::Path>(&origin.origin)) {
        // The job owns its copy of the path, so it doesn't depend on the origin while it runs on
        // another thread.
        auto job = [root = fs::path(mounted->host_path)] { return measure_mounted_origin(root); };
        co_return co_await util::run_blocking(blocking, std::move(job));
    }
    auto session = co_await nfs::origin_client()->open(std::get<node::SharedOrigin::Nfs>(origin.origin));
    if (!session) co_return std::nullopt;
    // The rate is kept in a local so that the session is closed before returning, also when the
    // measurement gave nothing.
    const std::optional<double> rate = co_await measure_nfs_session(**session);
    co_await (*session)->close();
    co_return rate;
}

// A missing rate becomes an explicit null, so the reply's key is present either way.
json::Value optional_rate(const std::optional<double>& rate) { return rate ? json::Value(*rate) : json::Value(nullptr); }

}  // namespace

asio::awaitable<CommandResult> StagingModule::describe_model_files(json::Value payload,
                                                                   const router::ModuleContext& context) {
    auto request = json::read<protocol::DescribeModelFilesPayload>(payload);
    if (!request) co_return std::unexpected(CommandError::bad_payload(request.error().text()));
    // Judged as the command arrives and held while it waits for the model:
    // what it describes is in the folder judged. Read only: no staging area
    // is settled for it.
    auto hold = [manifest = context.manifest_path] { return hold_primary(manifest, cache::PrimaryArea::None); };
    auto primary = co_await util::run_blocking(context.blocking.get(), std::move(hold));
    if (!primary) co_return std::unexpected(std::move(primary.error()));
    // The repository name is read here, before the request is moved into the job below.
    auto lock = locks_.lock_for(request->hf_repo, cache::ModelTarget::Primary);
    if (!lock) co_return std::unexpected(CommandError::message(std::move(lock.error())));
    // The permit is a local of the coroutine, so it stays held while the job runs and until the
    // reply has been written.
    const cache::ModelTargetPermit permit = co_await (*lock)->acquire();

    // The job takes ownership of the held cache and the request and copies the node id, so nothing
    // it uses on the pool thread refers back to this frame.
    auto job = [primary = std::move(*primary), node_id = context.node_id, request = std::move(*request)] {
        return describe_primary_model(*primary, node_id, request);
    };
    DescribeResult described;
    try {
        described = co_await util::run_blocking(context.blocking.get(), std::move(job));
    } catch (const boost::system::system_error& error) {
        // Cancellation is passed on as an exception; turned into an error reply, it would look
        // like a failed description. Other exceptions do become command errors.
        if (error.code() == asio::error::operation_aborted) throw;
        described = std::unexpected(CommandError::message(fmt::format("model description task failed: {}", error.what())));
    } catch (const std::exception& error) {
        described = std::unexpected(CommandError::message(fmt::format("model description task failed: {}", error.what())));
    }
    if (!described) co_return std::unexpected(std::move(described.error()));
    co_return json::write(*described);
}

// Trouble with the origin is reported inside a successful reply, through its fields, and not as a
// command error. The readability check comes first, since both the measurement and the model
// lookup are skipped when it fails.
asio::awaitable<CommandResult> StagingModule::probe_origin(json::Value payload, const router::ModuleContext& context) {
    const bool measure = lenient_key<bool>(payload, "measure").value_or(false);
    const auto hf_repo = lenient_key<std::string>(payload, "hfRepo");
    const auto revision = lenient_key<std::string>(payload, "revision");

    auto load = [manifest = context.manifest_path] { return load_cache_roots(manifest); };
    const node::CacheRoots roots = co_await util::run_blocking(context.blocking.get(), std::move(load));
    // Without a shared origin the reply holds this one key, so a reader must check it before
    // looking for the others.
    if (!roots.shared_origin) co_return json::Value{{"configured", false}};
    const node::SharedOrigin& origin = *roots.shared_origin;

    // The optional carries the reason the origin can't be read; empty means it can.
    const std::optional<std::string> unreadable = co_await cache::probe_origin_readable(origin, context.blocking.get());
    const bool ok = !unreadable;
    std::optional<double> rate;
    if (ok && measure) rate = co_await measure_origin_read(origin, context.blocking.get());

    // Stays null when no model was asked about, when the origin is unreadable and when the listing
    // fails. Null therefore means "not known", unlike the object with present set to false.
    json::Value repo = nullptr;
    if (hf_repo && ok) {
        auto held = co_await cache::list_origin_snapshots(origin, *hf_repo, context.blocking.get());
        if (held && !*held) {
            repo = json::Value{{"present", false}, {"revision", nullptr}};
        } else if (held) {
            const std::string& origin_revision = (*held)->revision;
            // With no revision asked for, any held one counts as present. If "abc" is asked for
            // and the origin holds "def", present is false but "def" is still reported, which
            // tells a different revision from a missing model.
            repo = json::Value{{"present", !revision || *revision == origin_revision}, {"revision", origin_revision}};
        }
    }

    json::Value reply = json::Value::object();
    reply["configured"] = true;
    reply["ok"] = ok;
    reply["detail"] = unreadable ? json::Value(*unreadable) : json::Value(nullptr);
    reply["origin"] = describe_origin(origin);
    reply["readMbps"] = optional_rate(rate);
    reply["repo"] = std::move(repo);
    co_return reply;
}

}  // namespace tamber_worker::staging
