// Runs a program as a child process with an explicit environment and captures
// its standard output, standard error and exit status.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tamber_worker::testing {

struct ChildResult {
    int exit_code = -1;    // the exit status, or -1 when killed by a signal
    int signal = 0;        // the signal that ended it, if any
    bool timed_out = false;
    std::string out;
    std::string err;
};

struct ChildOptions {
    // The whole environment of the child (nothing is inherited). PATH is added
    // when absent so that scripts find their tools.
    std::map<std::string, std::string> env;
    std::optional<std::string> stdin_text;  // nothing: stdin is /dev/null
    std::chrono::milliseconds timeout{60000};
    std::string working_directory;
};

ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options = {});

// Options whose environment is this process's own, with `marker` set to "1":
// for a test that runs one of its own program's tests again as a child.
ChildOptions options_with_own_environment(const std::string& marker);

// Runs the built tamber-worker with these arguments.
ChildResult run_worker(const std::vector<std::string>& arguments, const ChildOptions& options = {});

}  // namespace tamber_worker::testing
