// Whether systemd would accept a handover replacement as the unit's main
// process: the notification socket must work and the unit must take
// notifications from every process of its cgroup.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "connection/systemd_notify.hpp"
#include "selfupdate/host_update.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

extern char** environ;

namespace tamber_worker::selfupdate {

namespace {

constexpr std::string_view kNoNotifySocket = "systemd did not expose NOTIFY_SOCKET; reinstall the unit with NotifyAccess=all";
constexpr std::string_view kSocketAvailable = "systemd notification socket is available for acknowledged MainPID transfer";

// The unit of this process: the last component of the first cgroup line whose
// last component is a ".service".
std::optional<std::string> own_systemd_unit() {
    std::ifstream cgroup("/proc/self/cgroup");
    if (!cgroup) return std::nullopt;
    for (std::string line; std::getline(cgroup, line);) {
        const std::string unit = line.substr(line.rfind('/') == std::string::npos ? 0 : line.rfind('/') + 1);
        if (unit.ends_with(".service")) return unit;
    }
    return std::nullopt;
}

struct ProgramOutput {
    bool success = false;
    std::string out;
    std::string err;
};

std::string read_to_end(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            return text;
        }
    }
}

// Runs a program found through PATH; its outputs are small, so they are read
// one after the other. The error when it cannot be started.
std::expected<ProgramOutput, std::string> run_program(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
    if (::pipe2(err, O_CLOEXEC) != 0) {
        const std::string text = std::strerror(errno);
        ::close(out[0]);
        ::close(out[1]);
        return std::unexpected(text);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err[0]);
        return std::unexpected(std::string(std::strerror(spawned)));
    }
    ProgramOutput output;
    output.out = read_to_end(out[0]);
    output.err = read_to_end(err[0]);
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    output.success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return output;
}

std::string lenient_trimmed(std::string_view bytes) {
    return std::string(util::trim_white_space(util::utf8_lossy(bytes)));
}

}  // namespace

SystemdHandoverReadiness systemd_handover_readiness() {
    if (std::getenv("INVOCATION_ID") == nullptr) {
        return {false, true, "worker is not supervised by systemd; MainPID transfer is not required"};
    }
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (socket == nullptr) return {true, false, std::string(kNoNotifySocket)};
    if (*socket == '\0') return {true, false, "systemd exposed an empty NOTIFY_SOCKET"};
    if (!util::is_valid_utf8(socket)) return {true, false, "NOTIFY_SOCKET is not valid UTF-8"};

    const SystemdHandoverReadiness available{true, true, std::string(kSocketAvailable)};
    const std::optional<std::string> unit = own_systemd_unit();
    if (!unit) return {true, false, "cannot determine the worker systemd unit from /proc/self/cgroup"};
    auto shown = run_program({"systemctl", "show", "--property=NotifyAccess", "--value", *unit});
    if (!shown) return {true, false, fmt::format("cannot inspect NotifyAccess for systemd unit {}: {}", *unit, shown.error())};
    if (!shown->success) {
        return {true, false,
                fmt::format("cannot inspect NotifyAccess for systemd unit {}: {}", *unit, lenient_trimmed(shown->err))};
    }
    const std::string access = lenient_trimmed(shown->out);
    if (access != "all") {
        return {true, false,
                fmt::format("systemd unit {} has NotifyAccess={}; reinstall it with NotifyAccess=all", *unit, access)};
    }
    const char* again = std::getenv("NOTIFY_SOCKET");
    if (again == nullptr) return available;
    if (!util::is_valid_utf8(again)) return {true, false, "NOTIFY_SOCKET is not valid UTF-8"};
    auto connected = connection::connect_notify_socket(again);
    if (!connected) return {true, false, connected.error().display()};
    return available;
}

}  // namespace tamber_worker::selfupdate
