// How a handover failure answers a command.
#pragma once

#include "node/handover.hpp"
#include "router/module.hpp"

namespace tamber_worker::selfupdate {

// The command error a handover failure answers with: its display text; record
// and storage failures carry the failure class "unknown".
[[nodiscard]] router::CommandError handover_error_to_command_error(const node::HandoverError& error);

}  // namespace tamber_worker::selfupdate
