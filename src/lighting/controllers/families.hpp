// The controller families other than ENE and Aura, built by the probe.
#pragma once

#include <chrono>
#include <functional>

#include "lighting/rgb_controller.hpp"

namespace tamber_worker::lighting {

// An 8-bit register chip at one address: writes are [register, value], reads
// a one-byte register read (an empty reply reads 0). Stops at the first failure.
class RegisterChip {
public:
    RegisterChip(I2cBusPtr bus, std::uint8_t address) : bus_(std::move(bus)), address_(address) {}

    [[nodiscard]] std::expected<void, RgbError> write(std::uint8_t reg, std::uint8_t value);
    [[nodiscard]] std::expected<void, RgbError> write(std::initializer_list<std::pair<std::uint8_t, std::uint8_t>> values);
    [[nodiscard]] std::expected<std::uint8_t, RgbError> read(std::uint8_t reg);
    // One read per register, in order.
    [[nodiscard]] std::expected<Bytes, RgbError> read(std::span<const std::uint8_t> registers);
    [[nodiscard]] std::expected<void, RgbError> send(std::span<const std::uint8_t> bytes);
    [[nodiscard]] std::uint8_t address() const { return address_; }

private:
    I2cBusPtr bus_;
    std::uint8_t address_;
};

// The families whose chips cannot be read back: the snapshot is the tag
// alone, and restoring it turns the lighting off.
class WriteOnlyController : public RgbController {
public:
    explicit WriteOnlyController(std::uint8_t tag) : tag_(tag) {}
    std::string restore_capability() const override { return "off"; }
    std::expected<Bytes, RgbError> snapshot() override { return Bytes{tag_}; }
    std::expected<void, RgbError> restore(std::span<const std::uint8_t> snapshot) override {
        if (auto data = untag_snapshot(snapshot, tag_); !data) return std::unexpected(std::move(data.error()));
        return turn_off();
    }
    std::expected<void, RgbError> turn_off() override { return set_color({}); }

private:
    std::uint8_t tag_;
};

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
