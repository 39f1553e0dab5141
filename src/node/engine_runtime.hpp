// Which runtime starts inference engines on this host.
#pragma once

#include <string_view>

namespace tamber_worker::node {

// "process" when TMBR_ENGINE_RUNTIME is "process" in any ASCII case (not
// trimmed), else "docker" (with a warning once for a value other than these
// two). Read anew on every call.
[[nodiscard]] std::string_view engine_runtime_name();

}  // namespace tamber_worker::node
