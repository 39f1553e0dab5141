/*
 * Runs the docker program with the given arguments and returns its cleaned output, keeping a
 * failed start apart from a failed command.
 */
#include "containers/docker_cli.hpp"

#include <fmt/format.h>

#include "util/run_program.hpp"
#include "util/utf8.hpp"

namespace tamber_worker::containers {

std::expected<DockerCliOutput, std::string> run_docker(const std::vector<std::string>& arguments,
                                                       const std::map<std::string, std::string>& extra_env) {
    std::vector<std::string> argv{"docker"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto ran = util::run_program(argv, extra_env);
    if (!ran) return std::unexpected(fmt::format("failed to exec docker: {}", ran.error()));
    // A command that ran and failed is still a value, so callers must check success as well.
    return DockerCliOutput{util::utf8_lossy(ran->out), util::utf8_lossy(ran->err), ran->success};
}

}  // namespace tamber_worker::containers
