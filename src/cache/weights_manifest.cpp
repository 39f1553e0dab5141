#include "cache/weights_manifest.hpp"

#include <cerrno>
#include <chrono>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cache/hub_layout.hpp"
#include "cache/worker_file.hpp"
#include "util/log.hpp"
#include "util/atomic_file.hpp"
#include "util/utf8.hpp"

namespace tamber_worker::cache {

namespace {

const log::Target weights_manifest_logger{"tamber_worker::transfer::weights"};

// A marker for 100000 files stays far below this.
constexpr std::size_t kMarkerSizeLimit = 256ull * 1024 * 1024;
constexpr std::size_t kMaxMarkerFiles = 100000;
// Sizes a JSON reader elsewhere can hold exactly (2^53).
constexpr std::uint64_t kExactIntegerLimit = 9007199254740992ull;

WeightsError mismatch(std::string message) { return {WeightsError::Kind::Mismatch, std::move(message), {}}; }

bool is_lower_hex_digest(std::string_view digest) {
    return digest.size() == 64 &&
           digest.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::int64_t unix_now_seconds() {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

// The manifest checks of the acceptance test that do not look at the disk.
bool manifest_acceptable(const WeightsManifest& manifest) {
    if (manifest.version != 1) return false;
    if (manifest.files.empty() || manifest.files.size() > kMaxMarkerFiles) return false;
    if (manifest.total_size >= kExactIntegerLimit) return false;
    if (!check_manifest_paths(manifest)) return false;
    if (!manifest.is_consistent()) return false;
    std::unordered_set<std::string_view> paths;
    paths.reserve(manifest.files.size());
    for (const ManifestFile& file : manifest.files) {
        if (file.size >= kExactIntegerLimit || !is_lower_hex_digest(file.sha256)) return false;
        if (!paths.insert(file.path).second) return false;
    }
    return true;
}

// Writes `text` to `path` through a file that did not exist before, so a link
// or hard link planted at the temporary name is removed, never written through.
std::expected<void, std::error_code> write_fresh_file(const std::filesystem::path& path, std::string_view text) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(std::error_code(errno, std::system_category()));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    const bool written = util::write_all(fd, text) && ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    if (!written) return std::unexpected(std::error_code(error, std::system_category()));
    return {};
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

std::expected<void, std::string> check_relative_path(std::string_view path, std::string_view label) {
    auto refuse = [&] { return std::unexpected("invalid " + std::string(label) + ": expected a canonical relative path"); };
    if (path.empty() || path.front() == '/') return refuse();
    if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return refuse();
    std::size_t start = 0;
    while (true) {
        const std::size_t end = path.find('/', start);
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
    return directory / relative;
}

std::optional<FileStamp> stat_regular_file(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    std::int64_t stamp = 0;
    if (info.st_mtim.tv_sec >= 0) {
        std::int64_t seconds_ns = 0;
        if (__builtin_mul_overflow(static_cast<std::int64_t>(info.st_mtim.tv_sec), std::int64_t{1000000000}, &seconds_ns) ||
            __builtin_add_overflow(seconds_ns, static_cast<std::int64_t>(info.st_mtim.tv_nsec), &stamp)) {
            stamp = std::numeric_limits<std::int64_t>::max();
        }
    }
    return FileStamp{static_cast<std::uint64_t>(info.st_size), stamp};
}

std::filesystem::path verification_marker_path(const std::filesystem::path& directory) {
    return cache::path_with_suffix(directory, cache::kVerificationMarkerSuffix);
}

std::optional<VerificationMarker> read_verification_marker(const std::filesystem::path& directory) {
    const auto text = cache::read_worker_file(verification_marker_path(directory), kMarkerSizeLimit);
    if (!text) return std::nullopt;
    auto marker = json::read_text<VerificationMarker>(*text);
    if (!marker) return std::nullopt;
    return std::move(*marker);
}

bool verification_marker_matches(const VerificationMarker& marker, const WeightsManifest& manifest,
                                 const std::filesystem::path& files_dir) {
    if (marker.version != kVerificationMarkerVersion) return false;
    if (!(marker.manifest == manifest)) return false;
    if (!manifest_acceptable(manifest)) return false;
    if (marker.files.size() != manifest.files.size()) return false;
    // The first marker entry of each path.
    std::unordered_map<std::string_view, const MarkerFile*> recorded;
    recorded.reserve(marker.files.size());
    for (const MarkerFile& file : marker.files) recorded.emplace(file.path, &file);
    for (const ManifestFile& file : manifest.files) {
        const auto entry = recorded.find(file.path);
        if (entry == recorded.end() || entry->second->size != file.size) return false;
        const auto stamp = stat_regular_file(files_dir / file.path);
        if (!stamp || stamp->size != entry->second->size || stamp->mtime_ns != entry->second->mtime_ns) return false;
    }
    return true;
}

bool verification_marker_is_current(const std::filesystem::path& marker_dir, const std::filesystem::path& files_dir,
                                    const WeightsManifest& manifest) {
    const auto marker = read_verification_marker(marker_dir);
    return marker && verification_marker_matches(*marker, manifest, files_dir);
}

std::expected<void, WeightsError> write_verification_marker(const std::filesystem::path& marker_dir,
                                                            const std::filesystem::path& files_dir,
                                                            const WeightsManifest& manifest,
                                                            std::string_view node_id) {
    VerificationMarker marker{kVerificationMarkerVersion, manifest, unix_now_seconds(), std::string(node_id), {}};
    marker.files.reserve(manifest.files.size());
    for (const ManifestFile& file : manifest.files) {
        auto path = join_manifest_path(files_dir, file.path);
        if (!path) return std::unexpected(std::move(path.error()));
        const auto stamp = stat_regular_file(*path);
        if (!stamp) return std::unexpected(mismatch("cannot stat verified file \"" + file.path + "\""));
        if (stamp->size != file.size) {
            return std::unexpected(mismatch("verified file \"" + file.path + "\" has " + std::to_string(stamp->size) +
                                            " bytes, expected " + std::to_string(file.size)));
        }
        marker.files.push_back({file.path, stamp->size, stamp->mtime_ns});
    }

    std::string text;
    try {
        text = json::dump(json::write(marker));
    } catch (const std::exception& error) {
        return std::unexpected(WeightsError{WeightsError::Kind::Serialize, error.what(), {}});
    }
    const std::filesystem::path target = verification_marker_path(marker_dir);
    if (!util::is_valid_utf8(target.filename().native())) {
        return std::unexpected(WeightsError{WeightsError::Kind::MarkerPath, {}, {}});
    }
    const std::filesystem::path temporary = cache::path_with_suffix(target, ".tmp");
    if (auto written = write_fresh_file(temporary, text); !written) {
        return std::unexpected(with_io_context("write manifest verification marker", written.error()));
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const std::error_code error(errno, std::system_category());
        ::unlink(temporary.c_str());
        return std::unexpected(with_io_context("publish manifest verification marker", error));
    }
    return {};
}

void record_weights_verified(const std::filesystem::path& marker_dir, const WeightsManifest& manifest,
                             const std::filesystem::path& files_dir, std::string_view node_id) {
    if (auto written = write_verification_marker(marker_dir, files_dir, manifest, node_id); !written) {
        weights_manifest_logger.warn(fmt::format("could not write the manifest verification marker: {}", written.error().display()));
    }
}

void remove_verification_marker(const std::filesystem::path& directory) {
    ::unlink(verification_marker_path(directory).c_str());
}

}  // namespace tamber_worker::cache
