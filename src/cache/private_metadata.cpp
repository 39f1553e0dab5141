/*
 * Turns a private repository's sidecar into a checked record, or into nothing. Each reading entry
 * point ends in the overload that takes an opened folder with its tree shape and sizes: it loads
 * the text, checks the encoding, parses, validates the fields and last compares the manifest with
 * the snapshot's listing. Failures along that path collapse into an empty optional, so callers
 * cannot tell a missing sidecar from a rejected one. No state is kept between calls. Slug
 * normalization stands apart from reading, but its output satisfies the slug rule the validation
 * applies.
 */
#include "cache/private_metadata.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "cache/copy_support.hpp"
#include "cache/hub_layout.hpp"
#include "cache/weights_manifest.hpp"
#include "util/ascii.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace tamber_worker::cache {

namespace {

constexpr std::string_view kPrivateIdPrefix = "tmbr/";
constexpr std::size_t kSlugLimit = 64;
constexpr std::size_t kMaxManifestFiles = 100000;
// Below 2^53 every integer is exact in a double, so sizes survive JSON readers that hold numbers
// as doubles. The limit itself is refused, unlike the architecture maximum, which is accepted.
constexpr std::uint64_t kSafeIntegerLimit = 1ull << 53;
constexpr std::uint64_t kMaxArchitectureFigure = 2147483647;

// Upper-case digits are refused, which leaves each digest one spelling and lets digests be
// compared as plain strings.
bool is_sha256_hex(std::string_view text) {
    return text.size() == 64 &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_alnum_lower(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The empty check must come first, because front() and back() are undefined on an empty view.
bool is_valid_slug(std::string_view slug) {
    if (slug.empty() || slug.size() > kSlugLimit) return false;
    if (!is_alnum_lower(slug.front()) || !is_alnum_lower(slug.back())) return false;
    if (slug.find("--") != std::string_view::npos || slug.find("..") != std::string_view::npos) return false;
    return std::ranges::all_of(slug, [](char c) { return is_alnum_lower(c) || c == '-' || c == '.' || c == '_'; });
}

// The result is a view into the caller's text and must not outlive it.
std::string_view strip_slug_ends(std::string_view text) {
    auto is_edge = [](char c) { return c == '-' || c == '.' || c == '_'; };
    while (!text.empty() && is_edge(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_edge(text.back())) text.remove_suffix(1);
    return text;
}

// The sidecar's text, read from the repository's own descriptor: a link or
// anything but a regular file of at most the limit is no sidecar.
std::optional<std::string> read_sidecar(const SourceFolder& repo) {
    auto file = repo.file(kPrivateSidecarName);
    if (!file || static_cast<std::uint64_t>(file->status.st_size) > kPrivateSidecarLimit) return std::nullopt;
    // The buffer is sized once from the opened file's status, after the limit check, so an
    // oversized file costs no allocation. Bytes appended later are not read.
    std::string text(static_cast<std::size_t>(file->status.st_size), '\0');
    std::size_t have = 0;
    while (have < text.size()) {
        const ssize_t got = ::read(file->fd.get(), text.data() + have, text.size() - have);
        // A signal can interrupt the read before any byte arrives; that is retried rather than
        // taken as a failure.
        if (got < 0 && errno == EINTR) continue;
        // Zero here means the file ended before its recorded size, so a truncated text is dropped
        // instead of being parsed.
        if (got <= 0) return std::nullopt;
        have += static_cast<std::size_t>(got);
    }
    return text;
}

}  // namespace

// Runs of dots shrink to one, and runs of other unusable characters to one dash. For example, " My
// Model..v2 (Q4)" becomes "my-model.v2-q4-" in the loop and "my-model.v2-q4" once the ends are
// stripped.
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
    // Cutting at 64 bytes can expose a separator at the new end, hence the second strip. The new
    // string is built before the assignment, while the view into the old one is still valid.
    if (result.size() > kSlugLimit) result = std::string(strip_slug_ends(std::string_view(result).substr(0, kSlugLimit)));
    return result.empty() ? "model" : result;
}

bool PrivateModelMetadata::is_valid_for(std::string_view repo_id, std::string_view revision) const {
    if (version != 1 || handle != repo_id || !repo_id.starts_with(kPrivateIdPrefix)) return false;
    // The prefix test above guarantees that this substr starts within the id.
    if (!is_valid_slug(repo_id.substr(kPrivateIdPrefix.size()))) return false;
    if (manifest.version != 1 || manifest.files.empty() || manifest.files.size() > kMaxManifestFiles) return false;
    // Equality with the root digest means checking the revision's format covers both.
    if (manifest.root_sha256 != revision || !is_sha256_hex(revision)) return false;
    if (!manifest.is_consistent() || manifest.total_size >= kSafeIntegerLimit) return false;
    for (const auto& figure : {architecture.num_attention_heads, architecture.num_key_value_heads,
                               architecture.max_position_embeddings, architecture.hidden_size,
                               architecture.num_hidden_layers}) {
        // An absent figure passes; a present zero does not.
        if (figure && (*figure < 1 || *figure > kMaxArchitectureFigure)) return false;
    }
    std::set<std::string_view> seen;
    for (const protocol::ManifestFile& file : manifest.files) {
        if (!check_relative_path(file.path, "private manifest file path")) return false;
        // Looks at one path component per turn. For "a/.tmbr.x/b" it passes "a", then refuses at
        // ".tmbr.x"; testing only the start of the whole path would miss it.
        for (std::string_view rest = file.path; !rest.empty();) {
            const auto slash = rest.find('/');
            if (rest.substr(0, slash).starts_with(".tmbr.")) return false;
            rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        }
        if (!is_sha256_hex(file.sha256) || file.size >= kSafeIntegerLimit) return false;
        if (!seen.insert(file.path).second) return false;
    }
    return true;
}

json::Result<PrivateModelMetadata> parse_private_model_metadata(std::string_view text) {
    return json::read_text<PrivateModelMetadata>(text);
}

// Validates again because callers may pass a record that was only parsed. The comparison runs one
// way: listed files the manifest does not name are ignored.
bool private_metadata_matches_files(const PrivateModelMetadata& metadata, std::string_view repo_id,
                                    std::string_view revision,
                                    const std::vector<std::pair<std::string, std::uint64_t>>& files) {
    if (!metadata.is_valid_for(repo_id, revision)) return false;
    std::map<std::string_view, std::uint64_t> listed;
    for (const auto& [path, size] : files) listed[path] = size;
    return std::ranges::all_of(metadata.manifest.files, [&](const protocol::ManifestFile& file) {
        const auto found = listed.find(file.path);
        return found != listed.end() && found->second == file.size;
    });
}

json::Value PrivateModelMetadata::to_json() const { return json::write(*this); }

std::optional<PrivateModelMetadata> read_private_metadata(const SourceFolder& repo, const TreeShape& shape,
                                                          const std::map<std::string, std::uint64_t>& sizes,
                                                          std::string_view repo_id, std::string_view revision) {
    const auto text = read_sidecar(repo);
    // The encoding is checked on the raw bytes, before the parser sees them.
    if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
    auto metadata = parse_private_model_metadata(*text);
    if (!metadata || !metadata->is_valid_for(repo_id, revision)) return std::nullopt;
    // Built only after validation, when the root digest is known to equal the revision and to be
    // 64 hex digits, so it adds exactly one path component.
    const std::string snapshot = fmt::format("snapshots/{}/", metadata->manifest.root_sha256);
    // The directory set is searched without the trailing slash, while the listing below takes the
    // prefix with it.
    if (!shape.directories.contains(snapshot.substr(0, snapshot.size() - 1))) return std::nullopt;
    const ListedFiles listed = files_below(shape, sizes, snapshot);
    if (!private_metadata_matches_files(*metadata, repo_id, revision, listed.files)) return std::nullopt;
    return std::move(*metadata);
}

namespace {

// Takes the result of opening, so both ways of opening a repository share one failure path. The
// folder passed in is a temporary of the caller's return statement and lives until this call has
// finished.
std::optional<PrivateModelMetadata> read_opened(const std::expected<SourceFolder, CopyError>& repo,
                                                std::string_view repo_id, std::string_view revision) {
    if (!repo) return std::nullopt;
    std::map<std::string, std::uint64_t> sizes;
    const auto shape = read_tree_shape(*repo, &sizes);
    if (!shape) return std::nullopt;
    return read_private_metadata(*repo, *shape, sizes, repo_id, revision);
}

}  // namespace

std::optional<PrivateModelMetadata> read_private_metadata(const std::filesystem::path& repo_dir,
                                                          std::string_view repo_id, std::string_view revision) {
    return read_opened(SourceFolder::open_repository(repo_dir), repo_id, revision);
}

std::optional<PrivateModelMetadata> read_private_metadata_at(int repo, std::string_view repo_id,
                                                             std::string_view revision) {
    // (The kernel resolves a held descriptor's name to that very folder.)
    return read_opened(SourceFolder::open_root(copy_detail::held_path(repo)), repo_id, revision);
}

// Serializes the validated record rather than passing on the sidecar's own text, so key order and
// spacing in the file do not reach the caller.
std::optional<json::Value> private_metadata_json(const SourceFolder& repo, const TreeShape& shape,
                                                 const std::map<std::string, std::uint64_t>& sizes,
                                                 std::string_view repo_id, std::string_view revision) {
    auto metadata = read_private_metadata(repo, shape, sizes, repo_id, revision);
    if (!metadata) return std::nullopt;
    return metadata->to_json();
}

std::optional<json::Value> private_metadata_json(const std::filesystem::path& repo_dir, std::string_view repo_id,
                                                 std::string_view revision) {
    auto metadata = read_private_metadata(repo_dir, repo_id, revision);
    if (!metadata) return std::nullopt;
    return metadata->to_json();
}

}  // namespace tamber_worker::cache
