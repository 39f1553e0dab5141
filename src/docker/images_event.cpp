/*
 * Builds the image inventory from the engine's listing and queues it as one event. The sending
 * coroutine connects, lists and gives up without a word if either fails; the building function is
 * free of I/O and flattens images into one entry per tag, pairing each with the digest of its own
 * repository.
 */
#include "docker/images_event.hpp"

#include <string_view>

#include "router/module.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::docker {

namespace {

constexpr std::string_view kUntaggedImage = "<none>:<none>";

// The digest of the tag's repository among the image's "repository@digest"
// texts. The repository is the tag without its last ":" part, so a registry
// port stays part of it.
std::optional<std::string> manifest_digest(std::string_view tag, const std::vector<std::string>& repo_digests) {
    // "host:5000/app:1.2" gives "host:5000/app"; a tag without a colon is used whole.
    const auto colon = tag.rfind(':');
    const std::string_view repository = colon == std::string_view::npos ? tag : tag.substr(0, colon);
    for (const std::string& text : repo_digests) {
        const std::string_view candidate = text;
        // The size test keeps the index in range, and the '@' test keeps "app" from matching
        // "app2@...".
        if (candidate.size() > repository.size() && candidate.starts_with(repository) &&
            candidate[repository.size()] == '@') {
            return std::string(candidate.substr(candidate.find('@') + 1));
        }
    }
    return std::nullopt;
}

}  // namespace

router::ImagesEvent build_images_event(std::string node_id, const std::vector<ImageSummary>& images) {
    router::ImagesEvent event{.node_id = std::move(node_id)};
    for (const ImageSummary& image : images) {
        for (const std::string& tag : image.repo_tags) {
            if (tag == kUntaggedImage) continue;
            // Tested before adding, so exactly 256 tags leave the flag unset and the 257th sets
            // it.
            if (event.images.size() == kMaxImagesEventEntries) {
                event.truncated = true;
                return event;
            }
            // A negative size is reported as 0, since the cast to unsigned would wrap it to a huge
            // number.
            event.images.push_back(router::LocalImage{
                .ref = tag,
                .image_id = image.id,
                .size_bytes = image.size < 0 ? 0 : static_cast<std::uint64_t>(image.size),
                .manifest_digest = manifest_digest(tag, image.repo_digests),
            });
        }
    }
    return event;
}

boost::asio::awaitable<void> send_images_event(const router::ModuleContext& context) {
    auto client = connect_docker();
    if (!client) co_return;
    auto images = co_await client->list_images();
    if (!images) co_return;
    router::emit_images_event(context.outbound, std::string(router::kImagesEventType), build_images_event(context.node_id, *images));
}

}  // namespace tamber_worker::docker
