// What an app pull needs of image references: the Docker Engine's pull pair
// for a reference, and the marker that records that the worker used an image.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tamber_worker::containers {

// The registry host the Docker Engine assumes for a short image name.
inline constexpr std::string_view kDefaultImageRegistry = "docker.io";

struct ImagePullParams {
    std::string from_image;
    // Empty for a digest reference.
    std::string tag;

    bool operator==(const ImagePullParams&) const = default;
};

// The repository with its registry host: a first component with a "." or a
// ":", or exactly "localhost", names a host; otherwise the default registry
// (and "library/" for a one-component name) is put in front.
[[nodiscard]] std::string normalize_repository(std::string_view repository);

// ("{repository}@{digest}", "") for a digest reference, else (repository,
// tag), the tag "latest" when none follows the last "/".
[[nodiscard]] ImagePullParams image_pull_params(std::string_view reference);

// Writes the reference into `root`/"image-use"/{FNV-1a of the reference},
// creating the folder; every failure is ignored.
void touch_image_use_marker(const std::filesystem::path& root, std::string_view reference);

}  // namespace tamber_worker::containers
