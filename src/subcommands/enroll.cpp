// The `enroll` subcommand.
#include "cli.hpp"

namespace tamber_worker {

SubcommandResult enroll_subcommand(Runtime&, const Arguments&) {
    return std::unexpected(WorkerError::config("the enroll subcommand is not available in this build"));
}

}  // namespace tamber_worker
