// Runs a short-lived program to its end and captures what it prints: for the
// command-line tools the worker calls (the docker CLI, systemctl).
#pragma once

#include <algorithm>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <spawn.h>

namespace tamber_worker::util {

struct ProgramOutput {
    // Raw bytes as the program wrote them.
    std::string out;
    std::string err;
    // Exited with status 0.
    bool success = false;
};

// The worker's environment with `extra` set (replacing variables of the same
// names), as a child process's environment block.
class ChildEnvironment {
public:
    explicit ChildEnvironment(const std::map<std::string, std::string>& extra);
    ChildEnvironment(const ChildEnvironment&) = delete;
    ChildEnvironment& operator=(const ChildEnvironment&) = delete;

    [[nodiscard]] char* const* envp() const { return pointers_.data(); }

private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};

// Spawn attributes under which a child starts with every signal at its
// default (the worker ignores SIGPIPE) and none blocked (the calling thread
// may block the stop signals).
class ChildSpawnAttributes {
public:
    ChildSpawnAttributes();
    ~ChildSpawnAttributes();
    ChildSpawnAttributes(const ChildSpawnAttributes&) = delete;
    ChildSpawnAttributes& operator=(const ChildSpawnAttributes&) = delete;

    [[nodiscard]] const posix_spawnattr_t* get() const { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

// What a child's descriptors are at its start: the standard streams set up
// here, and nothing else of the worker's. Asio opens sockets without
// close-on-exec, so a child would otherwise hold the worker's listeners,
// connections and files: a replacement worker kept the old generation's
// gateway listening after it ended, its clients waiting unanswered in the
// backlog. `get()` ends the list by closing every descriptor above standard
// error in the child; `error()` is the first error number met (0: none).
class ChildFileActions {
public:
    ChildFileActions();
    ~ChildFileActions();
    ChildFileActions(const ChildFileActions&) = delete;
    ChildFileActions& operator=(const ChildFileActions&) = delete;

    // Standard input reads nothing.
    ChildFileActions& empty_input();
    // `fd` becomes the child's descriptor `target` (a standard stream).
    ChildFileActions& stream(int fd, int target);
    [[nodiscard]] const posix_spawn_file_actions_t* get();
    [[nodiscard]] int error() const { return error_; }

private:
    posix_spawn_file_actions_t actions_;
    int error_ = 0;
    bool closed_ = false;
};

// Whether an argument, or a variable's name or value, holds a NUL byte: the
// child would receive such a text cut short there.
template <class Variables>
[[nodiscard]] bool any_holds_nul(const std::vector<std::string>& arguments, const Variables& variables) {
    const auto holds_nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
    return std::ranges::any_of(arguments, holds_nul) || std::ranges::any_of(variables, [&](const auto& entry) {
               return holds_nul(entry.first) || holds_nul(entry.second);
           });
}

// Runs `argv[0]` (found through PATH) with standard input empty and both
// outputs read together until they close, so neither can fill up and stall
// the program. `extra_env` is added to the worker's environment for the child
// only (values that must not appear on a command line). The child starts with
// every signal at its default and none blocked. Blocking; the error text when
// it cannot start (an argument or variable that holds a NUL byte included).
[[nodiscard]] std::expected<ProgramOutput, std::string> run_program(
    const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env = {});

}  // namespace tamber_worker::util
