// Process entry and command line: informational options, refused options,
// subcommand dispatch and exit statuses; each subcommand lives in its own unit here.
#pragma once

#include <cstdint>

#include "core/cli.hpp"

namespace tamber_worker::subcommands {

// The main task: answers the command line and returns the exit status.
std::uint8_t worker_main(core::Runtime& runtime, const core::Arguments& arguments);

core::SubcommandResult run_subcommand(core::Runtime& runtime, const core::Arguments& arguments);
core::SubcommandResult enroll_subcommand(core::Runtime& runtime, const core::Arguments& arguments);
core::SubcommandResult apply_subcommand(core::Runtime& runtime, const core::Arguments& arguments);
core::SubcommandResult install_manifest_subcommand(core::Runtime& runtime, const core::Arguments& arguments);

}  // namespace tamber_worker::subcommands
