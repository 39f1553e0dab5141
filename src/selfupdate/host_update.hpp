// The worker's self-update on the controller's request: obtain a new
// executable and its minisign signature (download, staged files, or the
// controller's releases), verify it against the key compiled into the worker,
// install it over the running one with a backup beside it, write the
// probation marker, and then either let the service manager restart the
// worker or start the replacement and hand the host over to it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <sys/types.h>

#include "router/module.hpp"
#include "node/handover_record.hpp"
#include "util/json.hpp"

namespace tamber_worker::selfupdate {

inline constexpr std::string_view kStagedExecutableName = "tamber-worker.incoming";
inline constexpr std::string_view kStagedSignatureName = "tamber-worker.incoming.minisig";
inline constexpr std::uint16_t kDefaultHandoverDataPort = 8302;

// Whether systemd would accept the replacement as the unit's main process.
struct SystemdHandoverReadiness {
    bool required = false;
    bool ready = true;
    std::string detail;

    bool operator==(const SystemdHandoverReadiness&) const = default;
};

// Outside systemd nothing is required; under systemd the notification socket
// must be usable and the unit must accept notifications from every process
// (NotifyAccess=all). Never fails: every problem is a not-ready detail.
[[nodiscard]] SystemdHandoverReadiness systemd_handover_readiness();

// TMBR_HANDOVER_DATA_PORT as a decimal u16; unset, unparsable or 0 gives 8302.
[[nodiscard]] std::uint16_t handover_data_port();

// The replacement's gateway port: generations alternate between the configured
// data port and the handover port.
[[nodiscard]] std::uint16_t replacement_gateway_port(std::uint16_t own_port, std::uint16_t configured_port,
                                                     std::uint16_t handover_port);

// `executable` with its extension replaced by `extension` ("new", "bak"), or
// the extension added to a name without one.
[[nodiscard]] std::filesystem::path sibling_with_extension(const std::filesystem::path& executable,
                                                           std::string_view extension);

// What the old generation hands to its handover driver once the replacement runs.
struct StartedHandover {
    node::OldHandoverOwnership ownership;
    pid_t replacement_pid = 0;
    std::filesystem::path executable;
    std::filesystem::path marker_path;
};

// What the self-update works with; the defaults are the running process's own.
struct SelfUpdateEnvironment {
    std::function<std::optional<std::string>()> public_key;
    std::function<bool()> owns_node_lock;
    std::function<bool()> data_gateway_enabled;
    std::function<SystemdHandoverReadiness()> systemd_readiness;
    std::function<std::expected<std::filesystem::path, std::error_code>()> executable;
    // Where "tamber-update.json" is written.
    std::filesystem::path state_dir;
    // The port this process's data gateway serves on, 0 while it serves
    // nothing (no certificate yet, or not bound): then there is nothing to
    // hand over and the update takes the restart path.
    std::function<std::uint16_t()> own_gateway_port;
    // Restart mode, after the reply: the process ends so that the service
    // manager starts the new executable.
    std::function<void(const router::ModuleContext&)> exit_after_reply;
    // Handover mode, after the replacement started: the old generation's side
    // of the handover.
    std::function<void(const router::ModuleContext&, StartedHandover)> drive_handover;

    // The running worker's.
    [[nodiscard]] static SelfUpdateEnvironment process();
};

// cmd:host_update for the worker itself. At most one runs at a time in the
// process; a second is refused at once.
[[nodiscard]] boost::asio::awaitable<router::CommandResult> run_self_update(json::Value payload,
                                                                           const router::ModuleContext& context,
                                                                           SelfUpdateEnvironment environment);

}  // namespace tamber_worker::selfupdate
