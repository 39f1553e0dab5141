// The `run` subcommand.
#include "cli.hpp"

namespace tamber_worker {

SubcommandResult run_subcommand(Runtime&, const Arguments&) {
    return std::unexpected(WorkerError::config("the run subcommand is not available in this build"));
}

}  // namespace tamber_worker
