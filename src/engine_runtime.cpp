/*
 * Picks the engine runtime from TMBR_ENGINE_RUNTIME: "process" in any ASCII letter case selects
 * it, and an unset variable or another value means Docker.
 */
#include "engine_runtime.hpp"

#include <cstdlib>

#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace tamber_worker {

std::string_view engine_runtime_name() {
    const char* value = std::getenv("TMBR_ENGINE_RUNTIME");
    if (value != nullptr && util::is_valid_utf8(value) && util::equal_ignoring_ascii_case(value, "process")) {
        return "process";
    }
    return "docker";
}

}  // namespace tamber_worker
