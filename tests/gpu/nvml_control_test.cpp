/*
 * Exercises the control side of the NVML backend: reading clock and power state, locking clocks,
 * limiting power and switching persistence mode. Each test fills a fake library from a table of
 * cards, takes a backend from it and addresses a card by index. Writes are mostly checked in the
 * fake's own device state as well as in the backend's answer, so a call that reports success
 * without writing is caught.
 */
#include <gtest/gtest.h>

#include "gpu/fake_nvml.hpp"

namespace tamber_worker::gpu {
namespace {

using testing::FakeNvml;
using testing::fake_nvml_device_state;
using testing::full_device;

json::Value card_without_applications_clocks() { return full_device("00000000:3B:00.0", "GPU-a"); }

TEST(NvmlControl, AProcessLockStandsInForAnUnreadableApplicationsClock) {
    FakeNvml nvml(FakeNvml::with_devices(json::Value::array({card_without_applications_clocks()})));
    const auto backend = nvml.backend();
    auto state = backend->control_state(0);
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->sm_clock_locked_mhz);
    EXPECT_EQ(state->power_limit_w, 400.0);
    EXPECT_EQ(state->power_max_limit_w, 400.0);
    EXPECT_EQ(state->sm_clock_max_mhz, 1410u);
    EXPECT_FALSE(state->nvlink_present);

    // Only a range whose two ends are equal counts as a locked clock: 1200-1200 reports 1200,
    // while 0-1500 and 1200-1500 report none although the card stores both ends.
    const struct {
        std::uint32_t min;
        std::uint32_t max;
        std::optional<std::uint32_t> reported;
    } locks[] = {{1200, 1200, 1200}, {0, 1500, std::nullopt}, {1200, 1500, std::nullopt}};
    for (const auto& lock : locks) {
        ASSERT_TRUE(backend->lock_gpu_clocks(0, lock.min, lock.max));
        EXPECT_EQ(fake_nvml_device_state(0)["locked_clocks"], json::Value({lock.min, lock.max}));
        EXPECT_EQ(backend->control_state(0)->sm_clock_locked_mhz, lock.reported) << lock.min << "-" << lock.max;
    }
    // The loop ends on 1200-1500, which already reports no locked clock. Locking to one frequency
    // first gives the reset something visible to clear.
    ASSERT_TRUE(backend->lock_gpu_clocks(0, 1200, 1200));
    ASSERT_TRUE(backend->reset_gpu_clocks(0));
    EXPECT_FALSE(fake_nvml_device_state(0).contains("locked_clocks"));
    EXPECT_FALSE(backend->control_state(0)->sm_clock_locked_mhz);
    EXPECT_FALSE(backend->control_state(7)) << "an index that cannot be opened";
}

TEST(NvmlControl, TheApplicationsClockWinsAndAFailedLockKeepsTheOldOne) {
    auto card = card_without_applications_clocks();
    // With these two set and no lock made, the reported clocks are the applications clocks: 1350
    // for graphics and 1593 for memory.
    card["applications_clocks"] = {{"graphics", 1350}, {"memory", 1593}};
    FakeNvml nvml(FakeNvml::with_devices(json::Value::array({card})));
    const auto backend = nvml.backend();
    EXPECT_EQ(backend->control_state(0)->sm_clock_locked_mhz, 1350u);
    EXPECT_EQ(backend->control_state(0)->mem_clock_locked_mhz, 1593u);
    EXPECT_EQ(json::dump(json::write(*backend->control_state(0))),
              R"({"driverVersion":"","smClockLockedMhz":1350,"memClockLockedMhz":1593,"powerLimitW":400.0,)"
              R"("powerMaxLimitW":400.0,"smClockMaxMhz":1410,"nvlinkPresent":false})");

    auto refusing = card_without_applications_clocks();
    // The number is the NVML return code the named entry point gives back; the backend must turn
    // it into an error with a text.
    refusing["fail"] = {{"nvmlDeviceSetGpuLockedClocks", 4}};
    FakeNvml second(FakeNvml::with_devices(json::Value::array({refusing})));
    const auto locked = second.backend();
    const auto failed = locked->lock_gpu_clocks(0, 900, 900);
    ASSERT_FALSE(failed);
    EXPECT_FALSE(failed.error().empty());
}

TEST(NvmlControl, PowerLimitsAreCheckedAgainstWhatTheCardEnforces) {
    const struct {
        std::optional<unsigned> enforces_mw;
        std::uint32_t watts;
        std::string error;  // "" for success
        unsigned expected_mw;
    } cases[] = {
        {std::nullopt, 300, "", 300000},
        {298000, 300, "", 300000},
        {297000, 300, "write accepted but the card enforces 297 W, not 300 W", 300000},
        {std::nullopt, 5000000, "write accepted but the card enforces 4294967 W, not 5000000 W", 4294967295u},
    };
    // A shortfall of 2 W passes (298 for 300) but 3 W does not. 5000000 W would be 5000000000 mW,
    // beyond 32 bits, so 4294967295 mW is written and the read-back of 4294967 W exposes the
    // difference.
    for (const auto& c : cases) {
        auto card = card_without_applications_clocks();
        if (c.enforces_mw) card["enforces"] = *c.enforces_mw;
        FakeNvml nvml(FakeNvml::with_devices(json::Value::array({card})));
        const auto backend = nvml.backend();
        const auto result = backend->set_power_limit(0, c.watts);
        EXPECT_EQ(result ? std::string() : result.error(), c.error) << c.watts;
        EXPECT_EQ(fake_nvml_device_state(0)["power_management_limit"], c.expected_mw);
    }

    // Both the enforced and the management limit are unreadable, so the fallback has nothing left.
    // An accepted write that cannot be confirmed is reported as an error.
    auto blind = card_without_applications_clocks();
    blind.erase("enforced_power_limit");
    blind["fail"] = {{"nvmlDeviceGetEnforcedPowerLimit", 3}, {"nvmlDeviceGetPowerManagementLimit", 3}};
    FakeNvml nvml(FakeNvml::with_devices(json::Value::array({blind})));
    const auto result = nvml.backend()->set_power_limit(0, 250);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("write accepted but the limit could not be read back: ")) << result.error();
}

TEST(NvmlControl, PersistenceAndTheMissingLibrary) {
    FakeNvml nvml(FakeNvml::with_devices(json::Value::array({card_without_applications_clocks()})));
    const auto backend = nvml.backend();
    ASSERT_TRUE(backend->set_persistence_mode(0, true));
    EXPECT_EQ(fake_nvml_device_state(0)["persistence_mode"], 1);
    ASSERT_TRUE(backend->set_persistence_mode(0, false));
    EXPECT_EQ(fake_nvml_device_state(0)["persistence_mode"], 0);

    // Building a backend on a path that does not load does not throw. The reason is kept in
    // init_error, and a later write returns that same text.
    const NvmlBackend missing("/nonexistent/libnvidia-ml.so.1");
    EXPECT_EQ(missing.set_persistence_mode(0, true).error(), *missing.init_error());
    EXPECT_FALSE(missing.control_state(0));
}

}  // namespace
}  // namespace tamber_worker::gpu
