// The `apply` subcommand.
#include "subcommands/subcommands.hpp"

namespace tamber_worker::subcommands {

core::SubcommandResult apply_subcommand(core::Runtime&, const core::Arguments&) {
    return std::unexpected(core::WorkerError::config("the apply subcommand is not available in this build"));
}

}  // namespace tamber_worker::subcommands
