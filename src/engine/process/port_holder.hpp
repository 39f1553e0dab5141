// Who listens on an engine's host port. The launch's port scan is not atomic
// with the engine's own bind: another program may take the port in between.
// An engine process cannot say so in a way the worker could read, so the
// runtime asks the kernel which sockets listen on the port and whether one of
// them belongs to the engine's own process group.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace tamber_worker::engine::process {

enum class PortHolder {
    // No TCP socket listens on the port (or the tables cannot be read).
    Nobody,
    // A process of the engine's group listens on it.
    EngineGroup,
    // Only processes outside the engine's group listen on it.
    Stranger,
};

// Looks through the listening TCP sockets (IPv4 and IPv6, any address) of
// this network namespace for `port`, then through the open files of the
// processes whose process group is `group` (none known, 0: `Nobody`).
// A listener that no visible process holds (one that is closing) must still
// be there after half a second to count as a stranger's. Blocking: reads
// /proc and may sleep for that half second.
[[nodiscard]] PortHolder tcp_port_holder(std::uint16_t port, pid_t group);

}  // namespace tamber_worker::engine::process
