// What the docker module works with for one controller session, found out
// once when the session starts.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "enrollment/controller_url.hpp"
#include "docker/engine_api.hpp"

namespace tamber_worker::docker {

struct DockerModuleState {
    // Present only when the Docker Engine answered the session's ping.
    std::optional<DockerClient> client;
    // The module's capability detail.
    std::string detail;
    // Where `cmd:http_forward` may send requests (TMBR_HTTP_FORWARD_ALLOWED_HOSTS).
    std::vector<enrollment::HostPortEntry> allowed_forward_hosts;
    // Engines run as host processes rather than containers.
    bool process_runtime = false;

    [[nodiscard]] bool docker_reachable() const { return client.has_value(); }
};

}  // namespace tamber_worker::docker
