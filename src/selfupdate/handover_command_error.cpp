/*
 * Turns a handover error into a command's error reply, with the error's kind deciding whether a
 * failure category goes along.
 */
#include "selfupdate/handover_command_error.hpp"

#include "protocol/launch_recipe.hpp"

namespace tamber_worker::selfupdate {

router::CommandError handover_error_to_command_error(const node::HandoverError& error) {
    // Record and storage failures are the host's trouble, not the request's.
    constexpr auto kUnknownFailure = static_cast<router::FailureCategory>(protocol::FailureClass::Unknown);
    switch (error.kind) {
        case node::HandoverError::Kind::Storage:
        case node::HandoverError::Kind::RecordIo:
        case node::HandoverError::Kind::RecordEncoding:
            return router::CommandError::categorized(error.display(), kUnknownFailure);
        // Covers the remaining kinds, operator aborts included; a kind added later also lands
        // here, without an explicit category.
        default: return router::CommandError::message(error.display());
    }
}

}  // namespace tamber_worker::selfupdate
