/*
 * Keeps a JSON marker beside a repository folder that records a manifest with the size and
 * modification time of its files, and later tells from those stamps whether the manifest still
 * holds. Writing goes from `marker_text`, which stamps the files, to `write_marker`, which
 * publishes the text by a rename; reading goes from `read_own_marker` through the JSON parser to
 * `marker_matches`. Both sides take the stamps through a `StampOf` callback, so the same rules
 * serve plain paths and a repository held open. File contents are not hashed here, so a caller has
 * to verify them before it records a marker.
 */
#include "cache/weights_manifest.hpp"

#include <cerrno>
#include <chrono>
#include <functional>
#include <random>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "cache/entry_owner.hpp"
#include "cache/hub_layout.hpp"
#include "cache/repository.hpp"
#include "cache/tree_removal.hpp"
#include "util/log.hpp"
#include "util/atomic_file.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace tamber_worker::cache {

namespace {

const log::Target weights_manifest_logger{"tamber_worker::transfer::weights"};

// A marker for 100000 files stays far below this.
constexpr std::size_t kMarkerSizeLimit = 256ull * 1024 * 1024;
// A manifest of exactly this many files still passes. The limit holds for a marker's own file list
// too, since `marker_matches` demands equal counts.
constexpr std::size_t kMaxMarkerFiles = 100000;
// Sizes a JSON reader elsewhere can hold exactly (2^53).
constexpr std::uint64_t kExactIntegerLimit = 9007199254740992ull;

WeightsError mismatch(std::string message) { return {WeightsError::Kind::Mismatch, std::move(message), {}}; }

// A SHA-256 digest is 32 bytes, hence 64 hex digits. Upper-case digits fail, which leaves each
// digest a single accepted spelling.
bool is_lower_hex_digest(std::string_view digest) {
    return digest.size() == 64 &&
           digest.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::int64_t unix_now_seconds() {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 gives a negative count, recorded as 0.
    return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

// The manifest checks of the acceptance test that do not look at the disk.
bool manifest_acceptable(const WeightsManifest& manifest) {
    // The cheap checks of version and counts come first, so the walks over the file list below run
    // on a list of bounded length.
    if (manifest.version != 1) return false;
    if (manifest.files.empty() || manifest.files.size() > kMaxMarkerFiles) return false;
    // The limit itself is already refused: 9007199254740991 passes and 9007199254740992 does not.
    if (manifest.total_size >= kExactIntegerLimit) return false;
    if (!check_manifest_paths(manifest)) return false;
    if (!manifest.is_consistent()) return false;
    // The set holds views into the manifest's own strings, so the manifest must stay unchanged
    // while the loop runs.
    std::unordered_set<std::string_view> paths;
    paths.reserve(manifest.files.size());
    for (const ManifestFile& file : manifest.files) {
        if (file.size >= kExactIntegerLimit || !is_lower_hex_digest(file.sha256)) return false;
        // Unique paths are what makes the count comparison in `marker_matches` meaningful: a path
        // listed twice could otherwise stand in for one that is missing.
        if (!paths.insert(file.path).second) return false;
    }
    return true;
}

// The verification marker's name beside the repository folder `directory`,
// and its hub held: every step on the marker is taken from that descriptor,
// so a link or a rename along the hub's path cannot send it elsewhere.
struct MarkerPlace {
    util::UniqueFd hub;
    std::string name;
};

std::expected<MarkerPlace, std::error_code> marker_place(const std::filesystem::path& directory) {
    // Only the hub's own last component is refused when it is a link; the components above it are
    // resolved as usual.
    auto hub = open_folder_nofollow(directory.parent_path());
    if (!hub) return std::unexpected(hub.error().error);
    return MarkerPlace{std::move(*hub), verification_marker_path(directory).filename().native()};
}

// The marker's own status when the worker's user owns it; another user's
// file at the marker's name vouches for nothing.
std::optional<struct stat> own_marker_status(const MarkerPlace& place) {
    struct stat status {};
    // The status is that of the entry itself, so a link at the marker's name is judged by the
    // link's owner and not by its target's.
    if (::fstatat(place.hub.get(), place.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (!workers_entry_in(place.hub.get(), status)) return std::nullopt;
    return status;
}

// The content of the marker: a plain file with one link, the worker's own,
// of at most `limit` bytes; never read through a link or waited on.
std::optional<std::string> read_own_marker(const MarkerPlace& place, std::size_t limit) {
    // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps a FIFO under the marker's
    // name from blocking the open until a writer appears.
    const util::UniqueFd file(
        ::openat(place.hub.get(), place.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    // The checks look at the opened descriptor, not at the name again, so the file judged is the
    // file read even if the name is replaced meanwhile. A link count above one means that the file
    // has another name somewhere, and zero means that its name is gone already.
    if (!file.valid() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1 ||
        !workers_entry_in(place.hub.get(), status) || static_cast<std::uint64_t>(status.st_size) > limit) {
        return std::nullopt;
    }
    std::string content(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t done = 0;
    // `pread` may return fewer bytes than asked, so the loop goes on from `done` until the size
    // seen by `fstat` is reached. Bytes appended after that status are not read.
    while (done < content.size()) {
        const ssize_t got = ::pread(file.get(), content.data() + done, content.size() - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        // Zero bytes before the end mean that the file shrank after its status was taken. The
        // whole content is dropped, as the rest of the buffer would still be NUL bytes.
        if (got <= 0) return std::nullopt;
        done += static_cast<std::size_t>(got);
    }
    return content;
}

// Takes `errno` as it stands, so it has to be called before any cleanup that makes another system
// call.
std::error_code errno_code() { return {errno, std::system_category()}; }

// The marker beside the repository folder `name` of the hub folder held by `hub`.
std::expected<MarkerPlace, std::error_code> marker_place_at(int hub, std::string_view name) {
    // `MarkerPlace` closes the descriptor it owns. A duplicate lets the caller's `hub` stay open
    // and remain the caller's to close.
    util::UniqueFd held(::fcntl(hub, F_DUPFD_CLOEXEC, 0));
    if (!held.valid()) return std::unexpected(errno_code());
    return MarkerPlace{std::move(held), std::string(name) + std::string(kVerificationMarkerSuffix)};
}

// Writes `text` whole as the marker: a new file under a random name (nothing
// planted there is opened), synced, renamed over the marker's name. Another
// user's file at that name is refused, not replaced.
std::expected<void, WeightsError> write_marker(const MarkerPlace& place, std::string_view text) {
    // When no status can be had, as for an absent marker, the write goes ahead. Only an entry that
    // is seen to belong to someone else stops it.
    struct stat present {};
    if (::fstatat(place.hub.get(), place.name.c_str(), &present, AT_SYMLINK_NOFOLLOW) == 0 &&
        !workers_entry_in(place.hub.get(), present)) {
        return std::unexpected(WeightsError{
            WeightsError::Kind::Refused,
            fmt::format("{} belongs to {}, not to the worker's user; it is left as it is", place.name,
                        owner_text(present.st_uid)),
            {}});
    }
    std::random_device random;
    // The temporary file lies in the same hub as the marker, since a rename is atomic only within
    // one file system. Two 32-bit random values give 16 hex digits, and O_EXCL turns a name
    // already in use into an error.
    const std::string temporary = fmt::format(".{:08x}{:08x}.{}.tmp", random(), random(), place.name);
    const util::UniqueFd file(::openat(place.hub.get(), temporary.c_str(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (!file.valid()) return std::unexpected(with_io_context("write manifest verification marker", errno_code()));
    // The content is synced before the rename. In the other order a crash could leave the marker's
    // name on a file whose content never reached the disk.
    if (!util::write_all(file.get(), text) || ::fsync(file.get()) != 0) {
        // The error is saved first because `unlinkat` may overwrite `errno`.
        const std::error_code error = errno_code();
        (void)::unlinkat(place.hub.get(), temporary.c_str(), 0);
        return std::unexpected(with_io_context("write manifest verification marker", error));
    }
    // The rename replaces an earlier marker in one step, so a reader finds either the old text or
    // the new one, never a part of it.
    if (::renameat(place.hub.get(), temporary.c_str(), place.hub.get(), place.name.c_str()) != 0) {
        const std::error_code error = errno_code();
        (void)::unlinkat(place.hub.get(), temporary.c_str(), 0);
        return std::unexpected(with_io_context("publish manifest verification marker", error));
    }
    (void)::fsync(place.hub.get());
    // The hub's own sync above is best effort: the marker is already in place, and a failed sync
    // does not turn the write into an error.
    return {};
}

// The marker beside the repository held, in the hub it was opened from.
std::expected<MarkerPlace, std::error_code> marker_place(const Repository& repository) {
    return marker_place_at(repository.hub_fd(), repository.name());
}

// A marker that is absent, not the worker's, too large or unparsable gives the same empty result,
// so callers treat each case as "not verified".
std::optional<VerificationMarker> read_marker(const MarkerPlace& place) {
    const auto text = read_own_marker(place, kMarkerSizeLimit);
    if (!text) return std::nullopt;
    auto marker = json::read_text<VerificationMarker>(*text);
    if (!marker) return std::nullopt;
    return std::move(*marker);
}

FileStamp stamp_of(const struct stat& info) {
    // Times before 1970 keep the stamp 0, whatever their nanoseconds.
    std::int64_t stamp = 0;
    if (info.st_mtim.tv_sec >= 0) {
        std::int64_t seconds_ns = 0;
        // Seconds become nanoseconds in 64 bits: 1700000000 s and 5 ns give 1700000000000000005.
        // Both steps need the check, since 9223372036 s still fits after the multiplication but
        // overflows once more than 854775807 ns are added. Times too late to fit share the largest
        // value and so compare equal.
        if (__builtin_mul_overflow(static_cast<std::int64_t>(info.st_mtim.tv_sec), std::int64_t{1000000000}, &seconds_ns) ||
            __builtin_add_overflow(seconds_ns, static_cast<std::int64_t>(info.st_mtim.tv_nsec), &stamp)) {
            stamp = std::numeric_limits<std::int64_t>::max();
        }
    }
    return FileStamp{static_cast<std::uint64_t>(info.st_size), stamp};
}

// The stamp of the file a manifest path names among the files checked; none
// when it is no regular file.
using StampOf = std::function<std::optional<FileStamp>(const std::string& relative)>;

// The stamp of `relative` below `files` of the repository held, reached
// beneath it: a link leading out of the repository is no file.
StampOf stamps_beneath(const Repository& repository, std::string_view files) {
    // The callback keeps a reference to `repository`, which must outlive it, but its own copy of
    // `files`, whose view may end sooner.
    return [&repository, prefix = std::string(files)](const std::string& relative) -> std::optional<FileStamp> {
        const auto status = repository.status_beneath(prefix + "/" + relative);
        if (!status || !S_ISREG(status->st_mode)) return std::nullopt;
        return stamp_of(*status);
    };
}

bool marker_matches(const VerificationMarker& marker, const WeightsManifest& manifest, const StampOf& stamp) {
    if (marker.version != kVerificationMarkerVersion) return false;
    // The recorded manifest must equal the one asked about, so the acceptance test that follows
    // judges both at once. `vouched_manifest` passes the marker's own manifest; there this
    // comparison decides nothing and the acceptance test carries the weight.
    if (!(marker.manifest == manifest)) return false;
    if (!manifest_acceptable(manifest)) return false;
    // Equal counts, unique manifest paths and a lookup that must succeed for each of them together
    // leave no room for an extra or repeated entry in the marker.
    if (marker.files.size() != manifest.files.size()) return false;
    // The first marker entry of each path.
    std::unordered_map<std::string_view, const MarkerFile*> recorded;
    // The keys are views into `marker.files`, and `emplace` leaves an existing key alone, so a
    // repeated path keeps its first entry.
    recorded.reserve(marker.files.size());
    for (const MarkerFile& file : marker.files) recorded.emplace(file.path, &file);
    for (const ManifestFile& file : manifest.files) {
        const auto entry = recorded.find(file.path);
        if (entry == recorded.end() || entry->second->size != file.size) return false;
        const auto found = stamp(file.path);
        // The time must be equal, not merely no newer. A 10-byte file rewritten with 10 other
        // bytes keeps its size, and only its changed time makes the marker fail.
        if (!found || found->size != entry->second->size || found->mtime_ns != entry->second->mtime_ns) return false;
    }
    return true;
}

// The marker's text recording the current stamps of the manifest's files.
std::expected<std::string, WeightsError> marker_text(const WeightsManifest& manifest, std::string_view node_id,
                                                     const StampOf& stamp) {
    VerificationMarker marker{kVerificationMarkerVersion, manifest, unix_now_seconds(), std::string(node_id), {}};
    marker.files.reserve(manifest.files.size());
    for (const ManifestFile& file : manifest.files) {
        // The path is checked before it reaches `stamp`, because the callbacks join it to a folder
        // without a check of their own.
        if (auto checked = check_relative_path(file.path, kManifestPathLabel); !checked) {
            return std::unexpected(WeightsError{WeightsError::Kind::InvalidManifest, std::move(checked.error()), {}});
        }
        const auto found = stamp(file.path);
        if (!found) return std::unexpected(mismatch("cannot stat verified file \"" + file.path + "\""));
        // A size other than the manifest's ends the recording, so no marker is written that
        // `marker_matches` would turn down for its sizes.
        if (found->size != file.size) {
            return std::unexpected(mismatch("verified file \"" + file.path + "\" has " + std::to_string(found->size) +
                                            " bytes, expected " + std::to_string(file.size)));
        }
        marker.files.push_back({file.path, found->size, found->mtime_ns});
    }
    try {
        return json::dump(json::write(marker));
    } catch (const std::exception& error) {
        // An exception from the JSON code becomes an ordinary error here, so callers have one way
        // of failure to handle.
        return std::unexpected(WeightsError{WeightsError::Kind::Serialize, error.what(), {}});
    }
}

void warn_unrecorded(const WeightsError& error) {
    weights_manifest_logger.warn(fmt::format("could not write the manifest verification marker: {}", error.display()));
}

}  // namespace

std::string WeightsError::display() const {
    switch (kind) {
        case Kind::InvalidManifest:
        case Kind::Mismatch:
        case Kind::Refused:
            return message;
        case Kind::MarkerPath:
            return "verification marker path is not valid UTF-8";
        case Kind::Io:
            // For Io, `message` holds only what was being done, as `with_io_context` set it; the
            // system's reason is added from `error`.
            return message + ": " + error.message();
        case Kind::Serialize:
            return "serialize manifest verification marker: " + message;
        case Kind::Cancelled:
            return std::string(kCancelledByOperator);
        case Kind::TaskPanicked:
            return "verification task panicked: " + message;
    }
    return message;
}

WeightsError with_io_context(std::string context, std::error_code error) {
    return {WeightsError::Kind::Io, std::move(context), error};
}

WeightsError repository_refused(const RepositoryRefusal& refusal) { return {WeightsError::Kind::Refused, refusal.text, {}}; }

std::expected<void, std::string> check_relative_path(std::string_view path, std::string_view label) {
    auto refuse = [&] { return std::unexpected("invalid " + std::string(label) + ": expected a canonical relative path"); };
    if (path.empty() || path.front() == '/') return refuse();
    // A NUL would end the path early in a C system call, so the name opened would differ from the
    // name checked.
    if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return refuse();
    std::size_t start = 0;
    while (true) {
        const std::size_t end = path.find('/', start);
        // Each turn takes the text up to the next slash. For "a//b" the first turn yields "a" and
        // the second, starting at 2 where the next slash lies, yields an empty component and a
        // refusal. "a/b/" fails likewise on the empty text after its last slash.
        const std::string_view component = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (component.empty() || component == "." || component == "..") return refuse();
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return {};
}

std::expected<void, WeightsError> check_manifest_paths(const WeightsManifest& manifest) {
    for (const ManifestFile& file : manifest.files) {
        if (auto checked = check_relative_path(file.path, kManifestPathLabel); !checked) {
            return std::unexpected(WeightsError{WeightsError::Kind::InvalidManifest, std::move(checked.error()), {}});
        }
    }
    return {};
}

std::expected<std::filesystem::path, WeightsError> join_manifest_path(const std::filesystem::path& directory,
                                                                      std::string_view relative) {
    if (auto checked = check_relative_path(relative, kManifestPathLabel); !checked) {
        return std::unexpected(WeightsError{WeightsError::Kind::InvalidManifest, std::move(checked.error()), {}});
    }
    // `operator/` would drop `directory` altogether for an absolute right-hand side, which the
    // check above rules out.
    return directory / relative;
}

std::optional<FileStamp> stat_regular_file(const std::filesystem::path& path) {
    struct stat info {};
    // `stat` follows links, so an entry that links to a regular file gets the size and time of its
    // target.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return stamp_of(info);
}

std::filesystem::path verification_marker_path(const std::filesystem::path& directory) {
    return cache::path_with_suffix(directory, cache::kVerificationMarkerSuffix);
}

// The result is relative to the repository and serves as the `files` argument of `stamps_beneath`
// and `open_file_beneath`. Revision "abc" gives "snapshots/abc" when that folder exists; without a
// revision or without the folder it is ".", the repository itself.
std::string verified_files_of(const Repository& repository) {
    const std::optional<std::string> revision = repository.revision();
    if (!revision) return ".";
    std::string snapshot = "snapshots/" + *revision;
    const auto status = repository.status_beneath(snapshot);
    return status && S_ISDIR(status->st_mode) ? snapshot : ".";
}

std::expected<util::UniqueFd, WeightsError> open_file_beneath(const Repository& repository, std::string_view files,
                                                              std::string_view relative, int flags) {
    if (auto checked = check_relative_path(relative, kManifestPathLabel); !checked) {
        return std::unexpected(WeightsError{WeightsError::Kind::InvalidManifest, std::move(checked.error()), {}});
    }
    auto opened = repository.open_beneath(fmt::format("{}/{}", files, relative), flags);
    if (opened) return std::move(*opened);
    // EXDEV is taken as a path that leads out of the repository and gets its own kind.
    // `read_verification_marker` drops the marker for InvalidManifest alone, so an escaping path
    // must not be reported as Io.
    if (opened.error() == std::errc::cross_device_link) {
        return std::unexpected(WeightsError{
            WeightsError::Kind::InvalidManifest,
            fmt::format("model snapshot file \"{}\" resolves outside its repository", relative),
            {}});
    }
    return std::unexpected(with_io_context(fmt::format("resolve model snapshot file {}", relative), opened.error()));
}

std::optional<VerificationMarker> read_verification_marker(const std::filesystem::path& directory) {
    const auto place = marker_place(directory);
    if (!place) return std::nullopt;
    auto marker = read_marker(*place);
    if (!marker) return marker;
    // What it vouches for is read through the repository folder opened and
    // judged; a file it lists that leads out of the repository is not the
    // repository's, whatever stamp the marker recorded for it.
    auto opened = Repository::open_dir(directory);
    if (!opened) return std::nullopt;
    // The two tests differ: a refused repository voids the marker, while an absent one leaves
    // nothing to check the list against and returns the marker as read.
    if (!*opened) return marker;
    const std::string files = verified_files_of(**opened);
    for (const MarkerFile& file : marker->files) {
        // O_PATH only locates the file, so no read permission on it is needed.
        const auto reached = open_file_beneath(**opened, files, file.path, O_PATH);
        // A file that is merely missing does not void the marker here; the comparison of stamps in
        // `marker_matches` catches it.
        if (!reached && reached.error().kind == WeightsError::Kind::InvalidManifest) return std::nullopt;
    }
    return marker;
}

bool verification_marker_matches(const VerificationMarker& marker, const WeightsManifest& manifest,
                                 const std::filesystem::path& files_dir) {
    return marker_matches(marker, manifest,
                          [&files_dir](const std::string& relative) { return stat_regular_file(files_dir / relative); });
}

namespace {

// The files of a snapshot below the repository folder `marker_dir`, reached
// through that folder opened and judged (and held as long as this lives):
// another user's entry or a link at its name vouches for nothing. Files
// elsewhere (a private staging folder, a path already through a held
// folder) are taken as given.
struct HeldFilesDir {
    // Empty when `files_dir` was taken as given; otherwise it must live as long as `files_dir` is
    // used.
    std::optional<Repository> repository;
    std::filesystem::path files_dir;
};

std::expected<HeldFilesDir, WeightsError> held_files_dir(const std::filesystem::path& marker_dir,
                                                         const std::filesystem::path& files_dir) {
    // This compares the paths as text, without touching the disk. With marker folder "/hub/m",
    // "/hub/m/snapshots/r" gives "snapshots/r" and is reached through the held repository, while
    // "/hub/stage" gives "../stage" and is left as it is.
    const std::filesystem::path relative = files_dir.lexically_relative(marker_dir);
    if (relative.empty() || *relative.begin() == "..") return HeldFilesDir{std::nullopt, files_dir};
    auto opened = Repository::open_dir(marker_dir);
    if (!opened) return std::unexpected(repository_refused(opened.error()));
    if (!*opened) return HeldFilesDir{std::nullopt, files_dir};
    HeldFilesDir held{std::move(**opened), {}};
    held.files_dir = relative == "." ? held.repository->held_path() : held.repository->held_path() / relative;
    return held;
}

}  // namespace

bool verification_marker_is_current(const std::filesystem::path& marker_dir, const std::filesystem::path& files_dir,
                                    const WeightsManifest& manifest) {
    // `held` stays alive to the end of the function, since the stamps below are read through its
    // `files_dir`.
    const auto held = held_files_dir(marker_dir, files_dir);
    if (!held) return false;
    const auto marker = read_verification_marker(marker_dir);
    return marker && verification_marker_matches(*marker, manifest, held->files_dir);
}

std::expected<void, WeightsError> write_verification_marker(const std::filesystem::path& marker_dir,
                                                            const std::filesystem::path& files_dir,
                                                            const WeightsManifest& manifest,
                                                            std::string_view node_id) {
    const auto held = held_files_dir(marker_dir, files_dir);
    if (!held) return std::unexpected(held.error());
    // All stamps are gathered before the marker is touched, so a missing or resized file leaves an
    // earlier marker as it was.
    const auto text = marker_text(manifest, node_id, [&held](const std::string& relative) {
        return stat_regular_file(held->files_dir / relative);
    });
    if (!text) return std::unexpected(text.error());
    const std::filesystem::path target = verification_marker_path(marker_dir);
    // The marker's name comes from the repository folder's name, which on Linux may be any bytes;
    // one that is not valid UTF-8 is refused before anything is written.
    if (!util::is_valid_utf8(target.filename().native())) {
        return std::unexpected(WeightsError{WeightsError::Kind::MarkerPath, {}, {}});
    }
    const auto place = marker_place(marker_dir);
    if (!place) return std::unexpected(with_io_context("write manifest verification marker", place.error()));
    return write_marker(*place, *text);
}

void record_weights_verified(const std::filesystem::path& marker_dir, const WeightsManifest& manifest,
                             const std::filesystem::path& files_dir, std::string_view node_id) {
    // A failure is only logged: the marker is a record of a verification already done, and losing
    // it does not undo that result.
    if (auto written = write_verification_marker(marker_dir, files_dir, manifest, node_id); !written) {
        warn_unrecorded(written.error());
    }
}

std::optional<WeightsManifest> vouched_manifest(const Repository& repository, std::string_view files) {
    const auto place = marker_place(repository);
    if (!place) return std::nullopt;
    const auto marker = read_marker(*place);
    // The manifest returned is the one stored in the marker, handed out only when the files below
    // `files` still carry the recorded stamps.
    if (!marker || !marker_matches(*marker, marker->manifest, stamps_beneath(repository, files))) return std::nullopt;
    return marker->manifest;
}

void record_weights_verified(const Repository& repository, std::string_view files, const WeightsManifest& manifest,
                             std::string_view node_id) {
    // The stamps are taken beneath the held repository, by the same callback that
    // `vouched_manifest` uses, so what is recorded here can be compared there.
    auto text = marker_text(manifest, node_id, stamps_beneath(repository, files));
    if (!text) return warn_unrecorded(text.error());
    auto place = marker_place(repository);
    if (!place) return warn_unrecorded(with_io_context("write manifest verification marker", place.error()));
    if (!util::is_valid_utf8(place->name)) return warn_unrecorded(WeightsError{WeightsError::Kind::MarkerPath, {}, {}});
    if (auto written = write_marker(*place, *text); !written) warn_unrecorded(written.error());
}

std::expected<void, WeightsError> write_verification_marker_at(int hub, std::string_view name,
                                                               const std::filesystem::path& files_dir,
                                                               const WeightsManifest& manifest,
                                                               std::string_view node_id) {
    // `files_dir` need not be the folder called `name`: the files are stamped where they lie now,
    // while the marker goes into `hub` under the name derived from `name`.
    const auto text = marker_text(manifest, node_id,
                                  [&files_dir](const std::string& relative) { return stat_regular_file(files_dir / relative); });
    if (!text) return std::unexpected(text.error());
    const auto place = marker_place_at(hub, name);
    if (!place) return std::unexpected(with_io_context("write manifest verification marker", place.error()));
    if (!util::is_valid_utf8(place->name)) return std::unexpected(WeightsError{WeightsError::Kind::MarkerPath, {}, {}});
    return write_marker(*place, *text);
}

namespace {

// Only the worker's own marker goes; another user's file is left as it is.
void remove_own_marker(const std::expected<MarkerPlace, std::error_code>& place) {
    // An absent marker, another user's file and a hub that cannot be opened all end here without
    // an error, so a caller cannot tell from this call whether a marker was removed.
    if (!place || !own_marker_status(*place)) return;
    (void)::unlinkat(place->hub.get(), place->name.c_str(), 0);
}

}  // namespace

void remove_verification_marker_at(int hub, std::string_view name) { remove_own_marker(marker_place_at(hub, name)); }

void remove_verification_marker(const std::filesystem::path& directory) {
    remove_own_marker(marker_place(directory));
}

}  // namespace tamber_worker::cache
