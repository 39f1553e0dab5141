// Where a whole-repository staging of the repository `destination`
// (`<root>/hub/<repo dir>`) lies: in the cache root's private staging area,
// which is made here as the worker makes it (0700, its own), so a test can
// plant an earlier attempt there that the worker may continue.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "cache/staging_area.hpp"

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

}  // namespace tamber_worker::test_support
