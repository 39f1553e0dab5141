// A host for the lighting tests: a fake sysfs tree with GPU cards, device
// models on their adapters, and a lighting state that reaches both.
#pragma once

#include <memory>
#include <string>

#include "lighting/led_state.hpp"
#include "support/fake_sysfs.hpp"
#include "support/i2c_models.hpp"

namespace tamber_worker::test_support {

class LightingRig {
public:
    LightingRig() : shared(std::make_shared<lighting::LedSharedState>()) {
        shared->hardware = {sysfs.root(), host.opener()};
    }

    // An ASUS board (exact catalogue row) with an ENE chip of `leds` LEDs on adapter `bus`.
    std::shared_ptr<EneChipModel> add_ene_card(const std::string& bdf, std::uint32_t bus, std::uint8_t leds = 2) {
        const auto card = sysfs.add_gpu(bdf, {.vendor = 0x10DE, .device = 0x2684, .subsystem_vendor = 0x1043,
                                              .subsystem_device = 0x889C},
                                        "0000:00:0" + std::to_string(bus) + ".0");
        sysfs.add_adapter(bus, card);
        auto chip = std::make_shared<EneChipModel>("AUDA0-E6K5-9999", leds);
        host.add(bus, 0x67, chip);
        return chip;
    }

    // A board of an uncatalogued vendor with an Aura chip at 0x29 on adapter `bus`.
    std::shared_ptr<RegisterFile> add_aura_card(const std::string& bdf, std::uint32_t bus) {
        const auto card = sysfs.add_gpu(bdf, {.vendor = 0x10DE, .device = 0x2204, .subsystem_vendor = 0x1234,
                                              .subsystem_device = 0x0001},
                                        "0000:00:0" + std::to_string(bus) + ".0");
        sysfs.add_adapter(bus, card);
        auto chip = std::make_shared<RegisterFile>(std::map<std::uint8_t, std::uint8_t>{{0x20, 0x15}, {0x21, 0x89}});
        host.add(bus, 0x29, chip);
        return chip;
    }

    FakeSysfs sysfs;
    I2cModelHost host;
    std::shared_ptr<lighting::LedSharedState> shared;
};

}  // namespace tamber_worker::test_support
