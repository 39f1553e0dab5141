/*
 * Keeps the last reported backend error in one process-wide slot, compares each new report with it
 * under a mutex, and logs only when the two differ.
 */
#include "gpu/backend_error_log.hpp"

#include <mutex>

#include "util/log.hpp"

namespace tamber_worker::gpu {

namespace {

const log::Target backend_error_log_logger{"tamber_worker::gpu::backend"};

struct RecordedError {
    std::mutex mutex;
    std::optional<std::string> error;
};

RecordedError& recorded() {
    static RecordedError state;
    return state;
}

}  // namespace

bool backend_error_changed(const std::optional<std::string>& error) {
    RecordedError& state = recorded();
    std::lock_guard lock(state.mutex);
    // The slot starts as none, so a first success equals it and nothing is logged.
    if (state.error == error) return false;
    state.error = error;
    return true;
}

void log_backend_error_change(const std::optional<std::string>& error) {
    if (!backend_error_changed(error)) return;
    if (error) {
        backend_error_log_logger.warn("GPU backend unavailable", {{"error", *error}});
    } else {
        backend_error_log_logger.info("GPU backend available again");
    }
}

}  // namespace tamber_worker::gpu
