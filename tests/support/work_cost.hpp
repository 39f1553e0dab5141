// What some work costs, measured in a forked child: the growth of its peak
// resident memory and the processor time it used. For tests that compare a
// hostile input with an ordinary one of the same size.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

namespace tamber_worker::test_support {

// What running some work in a forked child cost: the growth of its peak
// resident memory and the processor time it used.
struct Cost {
    long peak_growth_kib = 0;
    double cpu_seconds = 0;
};

inline double cpu_seconds(const rusage& usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

inline Cost cost_in_child(const std::function<void()>& work) {
    int fds[2];
    if (pipe(fds) != 0) return {-1, -1};
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        // The child starts with its parent's peak; resetting it to the present
        // size makes the peak this work's own.
        const int clear_refs = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
        const bool reset = clear_refs >= 0 && ::write(clear_refs, "5", 1) == 1;
        if (clear_refs >= 0) ::close(clear_refs);
        if (!reset) _exit(2);
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        work();
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        const Cost cost{after.ru_maxrss - before.ru_maxrss, cpu_seconds(after) - cpu_seconds(before)};
        const bool sent = ::write(fds[1], &cost, sizeof cost) == static_cast<ssize_t>(sizeof cost);
        _exit(sent ? 0 : 1);
    }
    close(fds[1]);
    Cost cost{-1, -1};
    const bool received = ::read(fds[0], &cost, sizeof cost) == static_cast<ssize_t>(sizeof cost);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!received || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {-1, -1};
    return cost;
}

// The cheaper of two runs, so that one disturbed run does not decide.
inline Cost cheapest_of_two(const std::function<void()>& work) {
    const Cost first = cost_in_child(work);
    const Cost second = cost_in_child(work);
    return {std::min(first.peak_growth_kib, second.peak_growth_kib), std::min(first.cpu_seconds, second.cpu_seconds)};
}

}  // namespace tamber_worker::test_support
