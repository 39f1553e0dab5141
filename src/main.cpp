// Process entry: builds the runtime and runs the main task.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "core/cli.hpp"
#include "core/early_signals.hpp"
#include "core/runtime.hpp"
#include "subcommands/subcommands.hpp"

int main(int argc, char** argv) {
    // A stop that comes before the worker's own handling is in place ends it
    // in order all the same.
    tamber_worker::core::note_termination_signals_early();
    // A write to a pipe or socket whose reader has gone (the log collector
    // restarted, a peer hung up) must fail with EPIPE where it happens, not
    // kill the whole worker. Whoever starts a child process restores the
    // default disposition in the child: an ignored signal survives exec.
    std::signal(SIGPIPE, SIG_IGN);

    tamber_worker::core::Arguments arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::unique_ptr<tamber_worker::core::Runtime> runtime;
    try {
        runtime = std::make_unique<tamber_worker::core::Runtime>();
    } catch (const std::exception&) {
        std::fputs("Failed building the Runtime\n", stderr);
        return 1;
    }
    return tamber_worker::subcommands::worker_main(*runtime, arguments);
}
