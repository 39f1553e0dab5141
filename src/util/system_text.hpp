// The system's wording of an errno value, for an error text or a log field.
#pragma once

#include <cerrno>
#include <string>
#include <system_error>

namespace tamber_worker::util {

[[nodiscard]] inline std::string system_text(int error) { return std::error_code(error, std::system_category()).message(); }

// errno as an error code, right after the failing call.
[[nodiscard]] inline std::error_code last_system_error() { return {errno, std::generic_category()}; }

}  // namespace tamber_worker::util
