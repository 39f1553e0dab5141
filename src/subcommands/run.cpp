// The `run` subcommand (also the default): the long-running worker.
#include "subcommands/subcommands.hpp"
#include "startup/prelude.hpp"

namespace tamber_worker::subcommands {

core::SubcommandResult run_subcommand(core::Runtime& runtime, const core::Arguments&) {
    return core::run_main_task(runtime, startup::run_prelude(runtime.blocking()), "the worker stopped unexpectedly");
}

}  // namespace tamber_worker::subcommands
