// Where a whole-repository staging of the repository `destination`
// (`<root>/hub/<repo dir>`) lies: in the cache root's private staging area,
// which is made here as the worker makes it (0700, its own), so a test can
// plant an earlier attempt there that the worker may continue.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "cache/staging_area.hpp"
#include "cache/staging_sources.hpp"

namespace tamber_worker::test_support {

// The staging area of the cache root whose hub holds `destination`.
inline std::filesystem::path staging_area_path(const std::filesystem::path& destination) {
    auto area = cache::StagingArea::of(destination.parent_path().parent_path());
    EXPECT_TRUE(area) << area.error().display();
    return area ? (*area)->path() : destination.parent_path() / std::string(cache::kStagingAreaName);
}

// The mounted copy's staging of `revision` ("<repo dir>.repo-<revision>"),
// or without one the referenced-disk link's and the NFS fetch's ("<repo dir>.repo").
inline std::filesystem::path area_staging(const std::filesystem::path& destination,
                                          std::optional<std::string_view> revision = std::nullopt) {
    const std::string name = destination.filename().string();
    return staging_area_path(destination) / (revision ? cache::StagingArea::revision_staging_name(name, *revision)
                                                      : cache::StagingArea::repo_staging_name(name));
}

// Records, as the mounted copy does before it writes a file, that the kept
// file `relative` of the staging of `revision` came from the file at
// `source_file`: a planted earlier attempt the copy may continue.
inline void record_kept_source(const std::filesystem::path& destination, std::string_view revision,
                               const std::string& relative, const std::filesystem::path& source_file) {
    auto area = cache::StagingArea::of(destination.parent_path().parent_path());
    ASSERT_TRUE(area) << area.error().display();
    auto sources = cache::StagingSources::open(
        **area, cache::StagingArea::revision_staging_name(destination.filename().string(), revision), false);
    ASSERT_TRUE(sources) << sources.error().display();
    struct stat status {};
    ASSERT_EQ(::stat(source_file.c_str(), &status), 0) << source_file;
    ASSERT_TRUE((*sources)->record(relative, cache::mounted_source_identity(status)));
}

}  // namespace tamber_worker::test_support
