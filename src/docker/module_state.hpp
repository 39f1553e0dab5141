// What the docker module works with for one controller session, found out
// once when the session starts.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "enrollment/controller_url.hpp"
#include "docker/engine_api.hpp"
#include "core/task.hpp"

namespace tamber_worker::docker {

// The container log streams running in this session, by container id.
struct ContainerLogStreams {
    std::mutex mutex;
    std::map<std::string, core::TaskHandle> streams;
};

struct DockerModuleState {
    // Present only when the Docker Engine answered the session's ping.
    std::optional<DockerClient> client;
    // The module's capability detail.
    std::string detail;
    // Where `cmd:http_forward` may send requests (TMBR_HTTP_FORWARD_ALLOWED_HOSTS).
    std::vector<enrollment::HostPortEntry> allowed_forward_hosts;
    std::shared_ptr<ContainerLogStreams> log_streams = std::make_shared<ContainerLogStreams>();
    // Engines run as host processes rather than containers.
    bool process_runtime = false;

    [[nodiscard]] bool docker_reachable() const { return client.has_value(); }
};

}  // namespace tamber_worker::docker
