// The docker command-line client run as a child process: the worker's own
// application container is managed through it rather than through the Engine
// API client.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <vector>

namespace tamber_worker::containers {

struct DockerCliOutput {
    std::string stdout_text;
    std::string stderr_text;
    bool success = false;
};

// Runs "docker" (found through PATH) with `arguments`, standard input empty,
// both outputs captured whole (invalid UTF-8 replaced). `extra_env` is added
// to the worker's environment for the child only: values that must never
// appear on a command line travel there. "failed to exec docker: {}" when the
// program cannot be started.
[[nodiscard]] std::expected<DockerCliOutput, std::string> run_docker(
    const std::vector<std::string>& arguments, const std::map<std::string, std::string>& extra_env = {});

}  // namespace tamber_worker::containers
