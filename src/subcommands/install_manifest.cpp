// The `install-manifest` subcommand.
#include "cli.hpp"

namespace tamber_worker {

SubcommandResult install_manifest_subcommand(Runtime&, const Arguments&) {
    return std::unexpected(WorkerError::config("the install-manifest subcommand is not available in this build"));
}

}  // namespace tamber_worker
