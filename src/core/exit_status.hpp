// The statuses the worker process ends with. The service unit starts the
// worker again after every one of them; the README lists them with what the
// unit does, and a test holds that list to this one.
#pragma once

#include <array>
#include <cstdint>

namespace tamber_worker::core {

// A signal stopped the worker, or a restart-mode self-update installed a new
// executable that the service manager is to start.
inline constexpr std::uint8_t kExitStopped = 0;
// Any error that ends the worker (settings, identity, a lock file it may not use, ...).
inline constexpr std::uint8_t kExitError = 1;
// Start again: the crash-loop guard has put the previous executable back, or
// a handover replacement could not take the node lock.
inline constexpr std::uint8_t kExitRestart = 70;
// Another worker holds the node lock.
inline constexpr std::uint8_t kExitNodeLockHeld = 75;

inline constexpr std::array kExitStatuses{kExitStopped, kExitError, kExitRestart, kExitNodeLockHeld};

}  // namespace tamber_worker::core
