// Small real hub-cache trees for tests: a repository directory with refs,
// blobs named by their digest and snapshot entries that link into them, the
// way the hub's own tools lay a download out; and weights manifests for them.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/weights_manifest.hpp"
#include "support/config_fixtures.hpp"
#include "util/hashing.hpp"

namespace tamber_worker::test_support {

inline constexpr std::string_view kRevisionA = "0123456789abcdef0123456789abcdef01234567";

inline void write_text_file(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string sha256_hex(std::string_view content) { return util::to_hex(util::sha256(content)); }

class HubRepo {
public:
    // hub/models--… with refs/main holding `revision` (no line end).
    HubRepo(const std::filesystem::path& hub, std::string_view dir_name, std::string revision = std::string(kRevisionA))
        : dir_(hub / dir_name), revision_(std::move(revision)) {
        write_text_file(dir_ / "refs" / "main", revision_);
        std::filesystem::create_directories(snapshot());
    }

    [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
    [[nodiscard]] const std::string& revision() const { return revision_; }
    [[nodiscard]] std::filesystem::path snapshot() const { return dir_ / "snapshots" / revision_; }

    // The content as blob, and the snapshot path as a relative link to it.
    std::filesystem::path add_linked_file(const std::string& relative, std::string_view content) {
        const std::string digest = sha256_hex(content);
        const std::filesystem::path blob = dir_ / "blobs" / digest;
        write_text_file(blob, content);
        const std::filesystem::path link = testing::below_or_throw(snapshot(), relative);
        std::filesystem::create_directories(link.parent_path());
        std::filesystem::create_symlink(std::filesystem::relative(blob, link.parent_path()), link);
        files_.emplace_back(relative, std::string(content));
        return link;
    }

    // The content as a plain file in the snapshot.
    std::filesystem::path add_plain_file(const std::string& relative, std::string_view content) {
        const std::filesystem::path path = testing::below_or_throw(snapshot(), relative);
        write_text_file(path, content);
        files_.emplace_back(relative, std::string(content));
        return path;
    }

    [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& files() const { return files_; }

private:
    std::filesystem::path dir_;
    std::string revision_;
    std::vector<std::pair<std::string, std::string>> files_;
};

// A consistent version-1 manifest of (path, content) pairs.
inline protocol::WeightsManifest manifest_of(const std::vector<std::pair<std::string, std::string>>& files) {
    protocol::WeightsManifest manifest;
    manifest.version = 1;
    for (const auto& [path, content] : files) {
        manifest.files.push_back({path, sha256_hex(content), content.size()});
        manifest.total_size += content.size();
    }
    manifest.root_sha256 = protocol::manifest_root_sha256(manifest.files);
    return manifest;
}

}  // namespace tamber_worker::test_support
