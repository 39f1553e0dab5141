// SIGTERM and SIGINT from the process's first moment. Until the worker's own
// handling of them is in place (startup/shutdown_signal.hpp), one that
// arrives is noted rather than ending the process by the signal: a service
// manager that stops the worker just after starting it sees it end in order,
// with status 0, as at any later moment.
#pragma once

namespace tamber_worker::core {

// Notes SIGTERM and SIGINT from now on (async-signal-safe: a flag). The
// first thing `main` does.
void note_termination_signals_early();

// The worker's own handling is in place: a signal noted before is raised
// again, for that handling to take.
void hand_over_early_termination_signals();

// A command without a handling of its own: the default disposition back, and
// a signal noted before ends the process by that signal, as it would have.
void restore_default_termination_signals();

}  // namespace tamber_worker::core
