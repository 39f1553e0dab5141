// Whether systemd would accept a handover replacement as the unit's main
// process: the notification socket must work and the unit must take
// notifications from every process of its cgroup.
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "node/systemd_notify.hpp"
#include "selfupdate/host_update.hpp"
#include "util/run_program.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace tamber_worker::selfupdate {

namespace {

constexpr std::string_view kNoNotifySocket = "systemd did not expose NOTIFY_SOCKET; reinstall the unit with NotifyAccess=all";
constexpr std::string_view kSocketAvailable = "systemd notification socket is available for acknowledged MainPID transfer";

// The unit of this process: the last component of the first cgroup line whose
// last component is a ".service".
std::optional<std::string> own_systemd_unit() {
    // Every line is read until one fits: "0::/system.slice/worker.service" gives "worker.service",
    // while a line ending in "/session-3.scope" is passed over. A file that cannot be opened and
    // one without a matching line both give an empty result.
    std::ifstream cgroup("/proc/self/cgroup");
    if (!cgroup) return std::nullopt;
    for (std::string line; std::getline(cgroup, line);) {
        const std::string unit = line.substr(line.rfind('/') == std::string::npos ? 0 : line.rfind('/') + 1);
        if (unit.ends_with(".service")) return unit;
    }
    return std::nullopt;
}

std::string lenient_trimmed(std::string_view bytes) {
    return std::string(util::trim_white_space(util::utf8_lossy(bytes)));
}

}  // namespace

// The result holds, in order, whether systemd supervises the worker, whether a handover can go
// ahead, and the reason as text. Checks run from cheap to costly, so systemctl is started only
// after the environment and the cgroup have given usable values.
SystemdHandoverReadiness systemd_handover_readiness() {
    if (std::getenv("INVOCATION_ID") == nullptr) {
        return {false, true, "worker is not supervised by systemd; MainPID transfer is not required"};
    }
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (socket == nullptr) return {true, false, std::string(kNoNotifySocket)};
    if (*socket == '\0') return {true, false, "systemd exposed an empty NOTIFY_SOCKET"};
    if (!util::is_valid_utf8(socket)) return {true, false, "NOTIFY_SOCKET is not valid UTF-8"};

    // Built ahead because two exits below return it.
    const SystemdHandoverReadiness available{true, true, std::string(kSocketAvailable)};
    const std::optional<std::string> unit = own_systemd_unit();
    if (!unit) return {true, false, "cannot determine the worker systemd unit from /proc/self/cgroup"};
    // The value is printed alone but with a line break, so it is trimmed before the comparison
    // with "all". The two failure branches differ: either the program gave no result, or it ran
    // and its error output becomes the reason.
    auto shown = util::run_program({"systemctl", "show", "--property=NotifyAccess", "--value", *unit});
    if (!shown) return {true, false, fmt::format("cannot inspect NotifyAccess for systemd unit {}: {}", *unit, shown.error())};
    if (!shown->success) {
        return {true, false,
                fmt::format("cannot inspect NotifyAccess for systemd unit {}: {}", *unit, lenient_trimmed(shown->err))};
    }
    const std::string access = lenient_trimmed(shown->out);
    // Other settings such as "main" or "exec" are refused, since systemd would then ignore
    // notifications from some processes of the unit's cgroup.
    if (access != "all") {
        return {true, false,
                fmt::format("systemd unit {} has NotifyAccess={}; reinstall it with NotifyAccess=all", *unit, access)};
    }
    const char* again = std::getenv("NOTIFY_SOCKET");
    if (again == nullptr) return available;
    if (!util::is_valid_utf8(again)) return {true, false, "NOTIFY_SOCKET is not valid UTF-8"};
    // A set variable alone proves little, so the socket is actually connected to before the
    // handover counts as possible.
    auto connected = node::connect_notify_socket(again);
    if (!connected) return {true, false, connected.error().display()};
    return available;
}

}  // namespace tamber_worker::selfupdate
