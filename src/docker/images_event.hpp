// The image inventory the controller keeps of this host: one
// "worker:images_event" with every tagged image of the local Docker Engine.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "docker/engine_api.hpp"
#include "router/events.hpp"

namespace tamber_worker::router {
struct ModuleContext;
}

namespace tamber_worker::docker {

// Bound on the entries of one event, so that one message stays small however
// many images the host holds.
inline constexpr std::size_t kMaxImagesEventEntries = 256;

// One entry per (image, tag) in listing order, untagged images left out; at
// most 256, "truncated" when a further tag was left out.
[[nodiscard]] router::ImagesEvent build_images_event(std::string node_id, const std::vector<ImageSummary>& images);

// Lists the local images and queues the event. Never fails: a Docker Engine
// that cannot be reached or listed sends nothing, silently.
[[nodiscard]] boost::asio::awaitable<void> send_images_event(const router::ModuleContext& context);

}  // namespace tamber_worker::docker
