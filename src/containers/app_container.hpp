// The host's own application container, declared by the node manifest, brought
// to the state the manifest describes through the docker command line: the
// previous container moved aside, the new one created, started and proven
// healthy, then the previous one removed — or, on failure, the new one removed
// and the previous one put back.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "node/bind_source.hpp"
#include "node/manifest.hpp"
#include "util/json.hpp"

namespace tamber_worker::containers {

// Whether the text holds something other than white space.
[[nodiscard]] bool is_nonblank(std::string_view text);

// The host folders the app container and engines may bind-mount.
using node::BindSourceError;
using node::resolve_bind_source;

struct AppContainerInspection {
    std::string status;
    std::optional<std::string> health;
    std::optional<std::string> address;
    std::optional<std::string> image;
    bool exists = false;
    bool running = false;
};

// What `docker inspect` output says of a container; the "does not exist"
// inspection for anything that is not a JSON array with an element.
[[nodiscard]] AppContainerInspection read_app_container_inspection(std::string_view inspect_output);

// The docker create arguments (after "create") for the manifest; secret
// values are not among them: each secret is passed as "-e NAME" and its
// value travels in the child's environment.
[[nodiscard]] std::vector<std::string> app_container_create_arguments(const node::Manifest& manifest,
                                                                      const std::filesystem::path& runtime_dir,
                                                                      const std::map<std::string, std::string>& secrets);

// The port the health probe uses, from the manifest's environment.
[[nodiscard]] std::uint16_t app_health_port(const node::Manifest& manifest);

struct AppApplyTiming {
    std::chrono::steady_clock::duration health_limit = std::chrono::seconds(60);
    std::chrono::steady_clock::duration health_pause = std::chrono::seconds(1);
};

// Applies the manifest's application container (blocking, up to about a
// minute). Two applies never run at once on one host. The reply
// {"ok", "note", "container"}, or the failure's text.
[[nodiscard]] std::expected<json::Value, std::string> apply_app_container(const node::Manifest& manifest,
                                                                         const std::filesystem::path& runtime_dir,
                                                                         const AppApplyTiming& timing = {});

}  // namespace tamber_worker::containers
