// The Docker Engine's whole replies as the worker reads them: the container
// and image listings (and what is made of them: the managed containers, their
// digest, the images event), a container inspection, its addresses, the
// storage driver's status, a created container's id, an error reply's
// message, and the `docker inspect` output of the application container with
// the GPU indices of its device requests. A reply reads or is refused with a
// decode error; nothing it says may crash the worker.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "containers/app_container.hpp"
#include "containers/refresh.hpp"
#include "docker/engine_api.hpp"
#include "docker/images_event.hpp"
#include "docker/reply_stream.hpp"
#include "docker/running_containers.hpp"
#include "fuzz_support.hpp"
#include "router/events.hpp"
#include "util/json_record.hpp"

namespace tamber_worker::fuzz {
namespace {

template <class T>
void require_refusal_says_why(const std::expected<T, docker::DockerError>& reply) {
    if (reply) return;
    require(reply.error().kind() == docker::DockerError::Kind::Decode, "a reply that does not read is a decode error");
    require(!reply.error().text().empty(), "a refusal says why");
}

void container_listing(std::string_view body) {
    const auto listing = docker::decode_container_listing("/containers/json", body);
    require_refusal_says_why(listing);
    if (!listing) return;
    auto managed = docker::managed_containers_of(*listing);
    require(managed.size() <= listing->size(), "one managed entry per listed container at most");
    for (const auto& [id, name] : managed) {
        require(docker::is_engine_container_name(name), "only managed names are kept");
        require(!name.starts_with('/'), "a kept name has no leading slash");
    }
    std::ranges::sort(managed);
    require(docker::containers_digest(managed).size() == 16, "the digest has 16 digits");
}

void image_listing(std::string_view body) {
    const auto images = docker::decode_image_listing("/images/json", body);
    require_refusal_says_why(images);
    if (!images) return;
    const router::ImagesEvent event = docker::build_images_event("node-fuzz", *images);
    require(event.images.size() <= docker::kMaxImagesEventEntries, "the event keeps its bound");
    for (const router::LocalImage& image : event.images) (void)json::dump(json::write(image));
}

void inspection(std::string_view body) {
    const auto inspect = docker::decode_container_inspect("/containers/x/json", body);
    require_refusal_says_why(inspect);
    require_refusal_says_why(docker::decode_container_addresses("/containers/x/json", body));
    if (auto value = json::parse(body)) (void)containers::device_request_gpu_indices(*value);
}

void created(std::string_view body) {
    const auto id = docker::decode_created_container("/containers/create", body);
    require_refusal_says_why(id);
}

void error_reply(std::string_view body) {
    require(!docker::error_reply_message(body).empty(), "an error reply always has a message");
}

}  // namespace
}  // namespace tamber_worker::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tamber_worker;
    const auto [index, body] = fuzz::choose(fuzz::as_text(data, size), 7);
    switch (index) {
        case 0: fuzz::container_listing(body); break;
        case 1: fuzz::image_listing(body); break;
        case 2: fuzz::inspection(body); break;
        case 3: fuzz::require_refusal_says_why(docker::decode_system_info("/info", body)); break;
        case 4: fuzz::created(body); break;
        case 5: fuzz::error_reply(body); break;
        default: (void)containers::read_app_container_inspection(body); break;
    }
    return 0;
}
