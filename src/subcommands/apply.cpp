// The `apply` subcommand.
#include "cli.hpp"

namespace tamber_worker {

SubcommandResult apply_subcommand(Runtime&, const Arguments&) {
    return std::unexpected(WorkerError::config("the apply subcommand is not available in this build"));
}

}  // namespace tamber_worker
