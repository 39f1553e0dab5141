/*
 * Turns a written image reference into the pair an engine pull takes and records which references
 * were used. image_pull_params separates a digest or a tag from the repository and passes the
 * repository to normalize_repository, which puts a registry host in front when none is written.
 * The marker is independent of both: it is keyed by the reference exactly as given, not by its
 * normalized form.
 */
#include "containers/apps_images.hpp"

#include <system_error>

#include "util/atomic_file.hpp"
#include "util/hashing.hpp"

namespace tamber_worker::containers {

// "nginx" gives "docker.io/library/nginx", "team/app" gives "docker.io/team/app", and
// "localhost:5000/app" stays as it is because its first component holds a ":".
std::string normalize_repository(std::string_view repository) {
    const std::string_view first = repository.substr(0, repository.find('/'));
    if (first.find_first_of(".:") != std::string_view::npos || first == "localhost") return std::string(repository);
    if (repository.find('/') != std::string_view::npos) {
        return std::string(kDefaultImageRegistry) + "/" + std::string(repository);
    }
    return std::string(kDefaultImageRegistry) + "/library/" + std::string(repository);
}

// "@" is looked for first because a digest such as "sha256:ab" has a colon of its own that would
// otherwise be taken for a tag's.
ImagePullParams image_pull_params(std::string_view reference) {
    if (const std::size_t at = reference.rfind('@'); at != std::string_view::npos) {
        std::string_view name = reference.substr(0, at);
        const std::string_view digest = reference.substr(at + 1);
        const std::size_t colon = name.rfind(':');
        const std::size_t slash = name.rfind('/');
        const std::size_t after = slash == std::string_view::npos ? 0 : slash;
        // A tag written in front of the digest is dropped; a colon before the
        // last "/" belongs to a registry host and port.
        if (colon != std::string_view::npos && colon > after) name = name.substr(0, colon);
        return {normalize_repository(name) + "@" + std::string(digest), ""};
    }
    // Only a colon behind the last "/" starts a tag: "localhost:5000/app" gets "latest", while
    // "app:1.2" splits into "docker.io/library/app" and "1.2".
    const std::size_t slash = reference.rfind('/');
    const std::size_t colon = reference.rfind(':');
    if (colon == std::string_view::npos || (slash != std::string_view::npos && colon < slash)) {
        return {normalize_repository(reference), "latest"};
    }
    return {normalize_repository(reference.substr(0, colon)), std::string(reference.substr(colon + 1))};
}

void touch_image_use_marker(const std::filesystem::path& root, std::string_view reference) {
    const std::filesystem::path folder = root / "image-use";
    std::error_code ignored;
    // A failure here needs no check: the write below then fails too, and its result is dropped as
    // well.
    std::filesystem::create_directories(folder, ignored);
    (void)util::write_file_atomic(folder / util::fnv1a_hex_digest(reference), reference);
}

}  // namespace tamber_worker::containers
