/*
 * Keeps the latest SIGTERM or SIGINT in one flag until a later call clears the flag and raises the
 * signal again, either for the worker's own handling or for the default one.
 */
#include "core/early_signals.hpp"

#include <csignal>

namespace tamber_worker::core {

namespace {

volatile std::sig_atomic_t noted_signal = 0;

extern "C" void note_signal(int signal) { noted_signal = signal; }

}  // namespace

void note_termination_signals_early() {
    struct sigaction action {};
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

void hand_over_early_termination_signals() {
    if (const int signal = noted_signal; signal != 0) {
        noted_signal = 0;
        std::raise(signal);
    }
}

void restore_default_termination_signals() {
    // The defaults go back before the flag is read: a signal arriving in between ends the process
    // instead of being noted after the last look.
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    if (const int signal = noted_signal; signal != 0) {
        noted_signal = 0;
        std::raise(signal);
    }
}

}  // namespace tamber_worker::core
