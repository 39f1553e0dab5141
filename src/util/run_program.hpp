// Runs a short-lived program to its end and captures what it prints: for the
// command-line tools the worker calls (the docker CLI, systemctl).
#pragma once

#include <expected>
#include <map>
#include <string>
#include <vector>

namespace tamber_worker::util {

struct ProgramOutput {
    // Raw bytes as the program wrote them.
    std::string out;
    std::string err;
    // Exited with status 0.
    bool success = false;
};

// Runs `argv[0]` (found through PATH) with standard input empty and both
// outputs read together until they close, so neither can fill up and stall
// the program. `extra_env` is added to the worker's environment for the child
// only (values that must not appear on a command line). The child starts with
// every signal at its default and none blocked. Blocking; the error text when
// it cannot start.
[[nodiscard]] std::expected<ProgramOutput, std::string> run_program(
    const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env = {});

}  // namespace tamber_worker::util
