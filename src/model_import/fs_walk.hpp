// Small blocking file-system helpers shared by the probe, the plan, the
// import jobs and the cleanup: raw directory listings (names as bytes, so a
// name that is not UTF-8 is seen and refused rather than mangled), entry
// status without following links, and containment on canonical paths.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/stat.h>

namespace tamber_worker::model_import {

namespace fs = std::filesystem;

// The operating system's text for an errno value.
[[nodiscard]] std::string system_text(int error);
[[nodiscard]] std::string system_text(const std::error_code& error);

// How reading a directory failed: opening it, or reading one of its entries.
struct ListingError {
    bool at_entry = false;
    int error = 0;
};

// The names of the directory's entries ("." and ".." left out), in the order
// the system lists them, or sorted by bytes when `sorted`. Reading stops once
// more than `limit` names were read (the list then holds `limit` + 1), and
// fails with ECANCELED once the worker shuts down (looked at every 4,096
// names: a folder of a million names holds no shutdown up).
// These calls serve walks of import sources: each notes the source's answer,
// and fails with ECANCELED once the walk was given up on (source_reads.hpp).
[[nodiscard]] std::expected<std::vector<std::string>, ListingError> list_dir_names(
    const fs::path& dir, bool sorted, std::size_t limit = SIZE_MAX);

// lstat / stat; the errno value on failure.
[[nodiscard]] std::expected<struct stat, int> entry_status(const fs::path& path);
[[nodiscard]] std::expected<struct stat, int> target_status(const fs::path& path);

// The link's target text; the errno value on failure.
[[nodiscard]] std::expected<std::string, int> link_target(const fs::path& path);

// realpath(3) of the path; the errno value on failure.
[[nodiscard]] std::expected<fs::path, int> canonical_path(const fs::path& path);

// `path` equals `root` or lies under it, compared component by component
// (both taken as written).
[[nodiscard]] bool lies_within(const fs::path& path, const fs::path& root);
// `path` lies under `root` and is not `root` itself.
[[nodiscard]] bool lies_strictly_within(const fs::path& path, const fs::path& root);

}  // namespace tamber_worker::model_import
