#include "cache/private_metadata.hpp"

#include <sys/stat.h>

#include "cache/hub_layout.hpp"
#include "cache/worker_file.hpp"
#include "cache/weights_manifest.hpp"
#include "util/ascii.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace tamber_worker::cache {

namespace {

constexpr std::string_view kPrivatePrefix = "tmbr/";
constexpr std::size_t kSlugLimit = 64;

std::string_view strip_slug_ends(std::string_view text) {
    auto is_edge = [](char c) { return c == '-' || c == '.' || c == '_'; };
    while (!text.empty() && is_edge(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_edge(text.back())) text.remove_suffix(1);
    return text;
}

// `candidate` lies at or under `root`, compared component by component.
bool is_within(const std::filesystem::path& candidate, const std::filesystem::path& root) {
    auto inside = candidate.begin();
    for (const auto& component : root) {
        if (inside == candidate.end() || *inside != component) return false;
        ++inside;
    }
    return true;
}

bool is_directory_following(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::string normalize_private_slug(std::string_view text) {
    std::string slug;
    for (const char raw : util::trim_white_space(text)) {
        const char c = util::ascii_lower(raw);
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
            slug += c;
        } else if (c == '.') {
            if (slug.empty() || slug.back() != '.') slug += c;
        } else if (slug.empty() || slug.back() != '-') {
            slug += '-';
        }
    }
    std::string result(strip_slug_ends(slug));
    if (result.size() > kSlugLimit) result = std::string(strip_slug_ends(std::string_view(result).substr(0, kSlugLimit)));
    return result.empty() ? "model" : result;
}

bool PrivateModelMetadata::is_valid_for(std::string_view repo_id, std::string_view revision) const {
    if (version != 1 || handle != repo_id || !handle.starts_with(kPrivatePrefix)) return false;
    const std::string_view slug = std::string_view(handle).substr(kPrivatePrefix.size());
    if (slug.empty() || normalize_private_slug(slug) != slug) return false;
    if (!manifest.is_consistent() || manifest.root_sha256 != revision) return false;
    return static_cast<bool>(cache::check_manifest_paths(manifest));
}

json::Value PrivateModelMetadata::to_json() const { return json::write(*this); }

std::optional<PrivateModelMetadata> read_private_metadata(const std::filesystem::path& repo_dir,
                                                          std::string_view repo_id, std::string_view revision) {
    const auto text = read_worker_file(repo_dir / kPrivateSidecarName, kPrivateSidecarLimit);
    if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
    auto metadata = json::read_text<PrivateModelMetadata>(*text);
    if (!metadata || !metadata->is_valid_for(repo_id, revision)) return std::nullopt;

    const std::filesystem::path snapshot = repo_dir / "snapshots" / metadata->manifest.root_sha256;
    std::error_code error;
    const std::filesystem::path root = std::filesystem::canonical(repo_dir, error);
    if (error || !is_directory_following(root) || !is_directory_following(snapshot)) return std::nullopt;
    for (const protocol::ManifestFile& file : metadata->manifest.files) {
        const std::filesystem::path resolved = std::filesystem::canonical(snapshot / file.path, error);
        if (error || !is_within(resolved, root)) return std::nullopt;
        struct stat info {};
        if (::stat(resolved.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
        if (static_cast<std::uint64_t>(info.st_size) != file.size) return std::nullopt;
    }
    return std::move(*metadata);
}

std::optional<json::Value> private_metadata_json(const std::filesystem::path& repo_dir, std::string_view repo_id,
                                                 std::string_view revision) {
    auto metadata = read_private_metadata(repo_dir, repo_id, revision);
    if (!metadata) return std::nullopt;
    return metadata->to_json();
}

}  // namespace tamber_worker::cache
