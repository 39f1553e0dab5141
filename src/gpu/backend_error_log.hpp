// The GPU backend's failure said once. Without a working NVIDIA library every
// device query fails with the same text; the worker says so at start-up and
// then only when the text changes or the backend recovers, while the
// heartbeat and the GPU events keep carrying it to the controller.
#pragma once

#include <optional>
#include <string>

namespace tamber_worker::gpu {

// Records `error` (none: the backend answers) as the backend's state; true
// when it differs from the state recorded last (a first failure included,
// a first success not). Safe from any thread.
[[nodiscard]] bool backend_error_changed(const std::optional<std::string>& error);

// Records `error` and logs a change: WARN "GPU backend unavailable" with the
// error, or INFO "GPU backend available again".
void log_backend_error_change(const std::optional<std::string>& error);

}  // namespace tamber_worker::gpu
