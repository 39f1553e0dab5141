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
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "cache/staging_area.hpp"
#include "cache/staging_tree.hpp"

namespace tamber_worker::cache {

inline constexpr std::string_view kPublishedPathLabel = "published model file path";
inline constexpr std::string_view kNotOwnedRefusal = "refusing to write into a model cache not owned by Tamber";

struct PublishedFile {
    std::string rel_path;
    std::uint64_t size_bytes = 0;
};

// Blocking. Publishes the files staged in the folder `staging` (held open)
// into `repo_dir`, the entry of that name in the hub folder `hub_fd` (held
// open; `repo_dir` names it in texts): every folder of the repository is
// entered from its parent's descriptor without following a link, and each
// file moved with one rename between the two folders' descriptors. When the
// repository directory does not exist yet, it is created here and
// `ownership_record` (`lock_record_json`) is written as its ownership marker
// first, so that an interrupted publish leaves a repository the worker still
// owns. An existing repository without the marker is refused.
[[nodiscard]] std::expected<void, std::string> publish_planned_model_blocking(
    const std::vector<PublishedFile>& files, const StagingFolder& staging, int hub_fd,
    const std::filesystem::path& repo_dir, std::string_view revision, std::string_view ownership_record);

// The same for the folder `staged` ("/"-separated) of the staging area
// `area` into the repository `repo_dir` of its hub, the staged folder
// removed once all is published.
[[nodiscard]] std::expected<void, std::string> publish_planned_model_blocking(
    const std::vector<PublishedFile>& files, const StagingArea& area, std::string_view staged,
    const std::filesystem::path& repo_dir, std::string_view revision, std::string_view ownership_record);

// The same as a job on `blocking`.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> publish_planned_model(
    std::vector<PublishedFile> files, std::shared_ptr<const StagingArea> area, std::string staged,
    std::filesystem::path repo_dir, std::string revision, std::string ownership_record,
    boost::asio::thread_pool& blocking);

}  // namespace tamber_worker::cache
