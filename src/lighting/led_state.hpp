// The process-wide lighting state: the active locates and the effects last
// applied per GPU, the lock that serialises every task that drives the cards,
// and how this process reaches the hardware. Created once and shared by every
// controller session, so it survives reconnections.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "lighting/card_report.hpp"
#include "lighting/gpu_adapters.hpp"
#include "lighting/i2c_bus.hpp"
#include "node/persisted_led_effect.hpp"
#include "lighting/rgb_controller.hpp"

namespace tamber_worker::lighting {

// A located card: the state it showed before, what to show afterwards, and
// its open controller (dropping the entry closes the adapter).
struct ActiveLocate {
    Bytes snapshot;
    std::optional<LedEffectRequest> restore_preset;
    RgbControllerPtr controller;
};

// Guarded by `LedState::mutex`.
struct LedStateData {
    std::map<std::uint32_t, ActiveLocate> active_locates;
    // The effect last applied successfully per GPU index; memory only.
    std::map<std::uint32_t, LedEffectRequest> remembered_effects;
};

struct LedState {
    std::mutex mutex;
    LedStateData data;
};

// Where the adapters are found and how they are opened.
struct LightingHardware {
    SysfsRoot sysfs;
    I2cBusOpener open_bus = &open_i2c_bus;
};

struct LedSharedState {
    LightingHardware hardware;
    LedState state;
    // Held by every task that touches a card or the lighting discovery, for its whole run.
    std::mutex hardware_lock;
    std::mutex snapshot_mutex;
    std::optional<LedDiscoverySnapshot> snapshot;
    std::atomic<bool> discovery_pending{false};
    RgbScanCache scan_cache;
};

// The one instance of this process, created on first use.
[[nodiscard]] std::shared_ptr<LedSharedState> process_led_state();

}  // namespace tamber_worker::lighting
