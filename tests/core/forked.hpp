// Runs a function in a forked child with stderr sent to a file, for code that
// installs process-wide state (logging, the crash handler).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tamber_worker::testing {

struct ForkedResult {
    int status = 0;  // raw wait status
    std::string err;
};

inline ForkedResult run_forked(const std::function<void()>& body) {
    char path[] = "/tmp/tmbr-forked-XXXXXX";
    const int fd = ::mkstemp(path);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fd, STDERR_FILENO);
        body();
        std::fflush(nullptr);
        ::_exit(0);
    }
    ForkedResult result;
    ::waitpid(pid, &result.status, 0);
    ::close(fd);
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    result.err = text.str();
    ::unlink(path);
    return result;
}

}  // namespace tamber_worker::testing
