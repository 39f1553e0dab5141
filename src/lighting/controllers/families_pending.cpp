/*
 * Supplies a sleeper that blocks the calling thread for the requested pause, seven controller
 * factories that ignore their arguments and return a null pointer, and a check on the family
 * number, so a caller has to test the pointer before using it.
 */
#include <thread>

#include "lighting/controllers/families.hpp"

namespace tamber_worker::lighting {

Sleeper real_sleeper() {
    return [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
}

RgbControllerPtr make_msi_controller(I2cBusPtr, std::uint8_t, bool, Sleeper) { return nullptr; }
RgbControllerPtr make_gigabyte_controller(I2cBusPtr, std::uint8_t, GigabyteGeneration) { return nullptr; }
RgbControllerPtr make_evga_controller(I2cBusPtr, std::uint8_t, EvgaGeneration) { return nullptr; }
RgbControllerPtr make_evga_gp102_controller(I2cBusPtr) { return nullptr; }
RgbControllerPtr make_pny_controller(I2cBusPtr, std::uint8_t, PnyKind, bool) { return nullptr; }
RgbControllerPtr make_galax_controller(I2cBusPtr, std::uint8_t, bool) { return nullptr; }
RgbControllerPtr make_colorful_controller(I2cBusPtr, std::uint8_t) { return nullptr; }

}  // namespace tamber_worker::lighting

namespace tamber_worker::lighting {
// The argument is unsigned, so exactly 0 and 1 pass.
bool family_available(std::uint8_t kind) { return kind <= 1; }
}
