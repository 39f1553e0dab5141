/*
 * Turns a process runtime failure's kind into its numeric category and joins that with the stored
 * text to make a launch error.
 */
#include "engine/process/error.hpp"

#include <fmt/format.h>

namespace tamber_worker::engine::process {

std::string os_error_text(const std::error_code& error) { return error.message(); }

ProcessRuntimeError ProcessRuntimeError::spawn(const std::error_code& error) {
    return {Kind::Spawn, fmt::format("spawn engine process: {}", os_error_text(error))};
}

router::FailureCategory ProcessRuntimeError::category() const {
    switch (kind_) {
        case Kind::StateFile:
            return 10;
        case Kind::Serialize:
            return 0;
        case Kind::Spawn:
            return 6;
    }
    // Not reached for the three enumerators; it gives any other value the same category as
    // Serialize.
    return 0;
}

LaunchError ProcessRuntimeError::to_launch_error() const { return router::CommandError::categorized(text_, category()); }

}  // namespace tamber_worker::engine::process
