// The `run` subcommand (also the default): the long-running worker.
#include "cli.hpp"
#include "startup/prelude.hpp"

namespace tamber_worker {

SubcommandResult run_subcommand(Runtime& runtime, const Arguments&) {
    return run_main_task(runtime, startup::run_prelude(runtime.blocking()), "the worker stopped unexpectedly");
}

}  // namespace tamber_worker
