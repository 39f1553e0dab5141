// Test code that mounts file systems runs in a child process with a mount
// namespace of its own, so whatever it mounts vanishes with the child; a
// program the tests start that writes to the host's runtime or state folders
// runs through tests/support/private-mounts for the same reason.
#pragma once

#include <sched.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace tamber_worker::testing {

// `body` in a child with a private mount namespace; the child's exit status:
// 77 when the namespace could not be made, 99 when the child did not exit.
inline int in_private_mounts(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            std::perror("private mount namespace");
            ::_exit(77);
        }
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

// The same with a tmpfs (mount options `options`) at `mount_point`; 77 also
// when it could not be mounted.
inline int in_private_tmpfs(const std::filesystem::path& mount_point, const std::function<int()>& body,
                            const std::string& options = "size=16m") {
    return in_private_mounts([&] {
        if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            std::perror("private tmpfs");
            return 77;
        }
        return body();
    });
}

// Checks made in a child, which cannot use the test's assertions: each that
// fails is told on stderr, and the child's exit status is 1 once one did.
class ChildChecks {
public:
    void operator()(bool holds, const std::string& what) {
        if (holds) return;
        std::fprintf(stderr, "failed: %s\n", what.c_str());
        status_ = 1;
    }
    [[nodiscard]] int status() const { return status_; }

private:
    int status_ = 0;
};

// In a child's private mount namespace: a network namespace of its own and
// an empty /var/lib whose "tamber" others may write, so the default cache
// folder beneath it cannot serve. 0, else the status for the child to exit
// with (77: the namespace or the mount could not be made).
inline int refuse_the_default_cache_folder() {
    if (::unshare(CLONE_NEWNET) != 0) return 77;
    if (::mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755,size=16m") != 0) return 77;
    if (::mkdir("/var/lib/tamber", 0777) != 0 || ::chmod("/var/lib/tamber", 0777) != 0) return 3;
    return 0;
}

// Where skopeo and the other container tools, run as root, keep their state
// (skopeo its blob cache), whatever folder their output goes to.
inline constexpr const char* kContainerToolsState = "/var/lib/containers";

// `argv` run through tests/support/private-mounts: an empty /run of its own,
// and an empty folder at each of `covers` (state folders the program writes to
// whatever it is told, such as kContainerToolsState).
inline std::vector<std::string> with_private_mounts(std::vector<std::string> argv,
                                                    const std::vector<std::string>& covers = {}) {
    std::vector<std::string> wrapped{std::string(TMBR_SOURCE_DIR) + "/tests/support/private-mounts"};
    for (const auto& cover : covers) wrapped.insert(wrapped.end(), {"--cover", cover});
    wrapped.emplace_back("--");
    wrapped.insert(wrapped.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
    return wrapped;
}

}  // namespace tamber_worker::testing
