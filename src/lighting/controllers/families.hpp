// The controller families other than ENE and Aura, built by the probe.
#pragma once

#include <chrono>
#include <functional>

#include "lighting/rgb_controller.hpp"

namespace tamber_worker::lighting {

// How a controller pauses between register writes; tests record instead of sleeping.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
[[nodiscard]] Sleeper real_sleeper();

[[nodiscard]] RgbControllerPtr make_msi_controller(I2cBusPtr bus, std::uint8_t address, bool v2,
                                                   Sleeper sleep = real_sleeper());

enum class GigabyteGeneration { FusionV1, Fusion2, Fusion2Blackwell };
[[nodiscard]] RgbControllerPtr make_gigabyte_controller(I2cBusPtr bus, std::uint8_t address,
                                                        GigabyteGeneration generation);

enum class EvgaGeneration { Pascal, Turing, Ampere };
[[nodiscard]] RgbControllerPtr make_evga_controller(I2cBusPtr bus, std::uint8_t address, EvgaGeneration generation);
// Always talks to the chip's fixed address.
[[nodiscard]] RgbControllerPtr make_evga_gp102_controller(I2cBusPtr bus);

enum class PnyKind { TuringAda, Lovelace, ArgbEpicX };
[[nodiscard]] RgbControllerPtr make_pny_controller(I2cBusPtr bus, std::uint8_t address, PnyKind kind,
                                                   bool extended_layout = false);

[[nodiscard]] RgbControllerPtr make_galax_controller(I2cBusPtr bus, std::uint8_t address, bool v2);

[[nodiscard]] RgbControllerPtr make_colorful_controller(I2cBusPtr bus, std::uint8_t address);

}  // namespace tamber_worker::lighting

namespace tamber_worker::lighting {
// Whether the probe can build this kind's controller in this build.
[[nodiscard]] bool family_available(std::uint8_t kind);
}
