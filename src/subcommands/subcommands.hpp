// The subcommands the command line dispatches to; each lives in its own unit here.
#pragma once

#include "core/cli.hpp"

namespace tamber_worker::subcommands {

core::SubcommandResult run_subcommand(core::Runtime& runtime, const core::Arguments& arguments);
core::SubcommandResult enroll_subcommand(core::Runtime& runtime, const core::Arguments& arguments);
core::SubcommandResult apply_subcommand(core::Runtime& runtime, const core::Arguments& arguments);
core::SubcommandResult install_manifest_subcommand(core::Runtime& runtime, const core::Arguments& arguments);

}  // namespace tamber_worker::subcommands
