// Publishing a model whose files were gathered in a private staging
// directory (a source plan, an import of selected units) into the hub cache
// in one pass: every file is checked before anything changes, the staged
// files are renamed into repository/snapshots/<revision> as plain regular
// files, and only then is refs/main pointed at the revision (through
// refs/.main.tmbr-publish and a rename), so no reader resolves the revision
// before all its files are in place. The staging directory goes last.
//
// A call that fails half way leaves the files moved so far in the snapshot
// and the rest staged; the same call again finishes the job.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

namespace tamber_worker::cache {

inline constexpr std::string_view kPublishedPathLabel = "published model file path";
inline constexpr std::string_view kNotOwnedRefusal = "refusing to write into a model cache not owned by Tamber";

struct PublishedFile {
    std::string rel_path;
    std::uint64_t size_bytes = 0;
};

// Blocking. When the repository directory does not exist yet, it is created
// here and `ownership_record` (`lock_record_json`) is written as its
// ownership marker first, so that an interrupted publish leaves a
// repository the worker still owns. An existing repository without the
// marker is refused.
[[nodiscard]] std::expected<void, std::string> publish_planned_model_blocking(
    const std::vector<PublishedFile>& files, const std::filesystem::path& staging_root,
    const std::filesystem::path& repo_dir, std::string_view revision, std::string_view ownership_record);

// The same as a job on `blocking`.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> publish_planned_model(
    std::vector<PublishedFile> files, std::filesystem::path staging_root, std::filesystem::path repo_dir,
    std::string revision, std::string ownership_record, boost::asio::thread_pool& blocking);

}  // namespace tamber_worker::cache
