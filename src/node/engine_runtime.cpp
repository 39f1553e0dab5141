/*
 * Maps one environment variable to one of two fixed runtime names.
 */
#include "node/engine_runtime.hpp"

#include <optional>
#include <string>

#include "core/config.hpp"
#include "util/ascii.hpp"

namespace tamber_worker::node {

std::string_view engine_runtime_name() {
    const std::optional<std::string> value = core::env_var_nonempty("TMBR_ENGINE_RUNTIME");
    core::warn_unless_word("TMBR_ENGINE_RUNTIME", value, {"process", "docker"}, core::WordMatch::IgnoringAsciiCase,
                           "docker");
    // Both results are literals, so the view outlives `value`, and "PROCESS" comes back as
    // "process".
    return value && util::equal_ignoring_ascii_case(*value, "process") ? "process" : "docker";
}

}  // namespace tamber_worker::node
