// Process entry and command line: informational options, refused options,
// subcommand dispatch and exit statuses.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime.hpp"
#include "worker_error.hpp"

namespace tamber_worker {

using Arguments = std::vector<std::string>;

// The main task: answers the command line and returns the exit status.
std::uint8_t worker_main(Runtime& runtime, const Arguments& arguments);

// The value of an option given as "NAME VALUE" or "NAME=VALUE"; the first
// argument naming the option decides.
[[nodiscard]] std::optional<std::string> option_value(const Arguments& arguments, std::string_view name);

// A subcommand's outcome: an exit status (0, or 70 after a crash-loop rollback)
// or the error that worker_main prints as "[worker] {}".
using SubcommandResult = std::expected<std::uint8_t, WorkerError>;

// Subcommands; each lives in src/subcommands/.
SubcommandResult run_subcommand(Runtime& runtime, const Arguments& arguments);
SubcommandResult enroll_subcommand(Runtime& runtime, const Arguments& arguments);
SubcommandResult apply_subcommand(Runtime& runtime, const Arguments& arguments);
SubcommandResult install_manifest_subcommand(Runtime& runtime, const Arguments& arguments);

}  // namespace tamber_worker
