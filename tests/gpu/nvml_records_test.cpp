// What the backend reads from each GPU: inventory, live samples, throttle
// reasons, health counters, details and the PCIe link, against the fake
// library's device table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <vector>

#include "gpu/fake_nvml.hpp"
#include "gpu/nvml_backend.hpp"

namespace tamber_worker::gpu {
namespace {

using testing::error_of;
using testing::FakeNvml;
using testing::full_device;

// Unsigned 64-bit, so that products such as 300 * kGiB do not overflow.
constexpr std::uint64_t kGiB = 1ULL << 30;

// Takes the device by value and edits the copy, so a card shared by several cases stays complete.
// A removed key stands for a reading the card does not offer: without "utilization" the sample
// fails as not available on the target device.
json::Value device_without(json::Value device, std::initializer_list<const char*> keys) {
    for (const char* key : keys) device.erase(key);
    return device;
}

// Makes one NVML entry point of the card return the given code; the default 3 is NVML's "not
// supported". Each call adds an entry to "fail" in its own copy, so calls can be nested to break
// several queries on one card.
json::Value failing(json::Value device, const std::string& entry_point, int code = 3) {
    device["fail"][entry_point] = code;
    return device;
}

// Unwraps a result that should hold exactly one record. ASSERT cannot be used in a function that
// returns a value, so a failed call is recorded by EXPECT and a default T is returned to let the
// test go on. A successful but empty list still throws from at(0).
template <class T>
T only(const GpuResult<std::vector<T>>& result) {
    EXPECT_TRUE(result.has_value()) << error_of(result);
    EXPECT_EQ(result.value_or(std::vector<T>{}).size(), 1u);
    return result.value_or(std::vector<T>{T{}}).at(0);
}

// Runs a full inventory against a table of just this card. The record is returned by value, so it
// can be used after the fake is gone.
GpuInfo inventory_of(const json::Value& device) {
    FakeNvml fake(FakeNvml::with_devices(json::Value::array({device})));
    return only(fake.backend()->inventory());
}

TEST(NvmlInventory, ReadsEveryFieldOfAPhysicalCard) {
    const GpuInfo info = inventory_of(full_device("00000000:41:00.0", "GPU-5e2a"));
    EXPECT_EQ(info.index, 0u);
    EXPECT_EQ(info.name, "NVIDIA A100-SXM4-80GB");
    EXPECT_EQ(info.pci_bus_id, "00000000:41:00.0");
    EXPECT_EQ(info.gpu_uuid, "GPU-5e2a");
    EXPECT_EQ(info.gpu_uuid_kind, "physical");
    EXPECT_EQ(info.parent_gpu_uuid, std::nullopt);
    EXPECT_EQ(info.vram_gb, 80.0);
    EXPECT_EQ(info.nvlink_peers, std::vector<std::uint32_t>{});
    EXPECT_EQ(info.vendor, "nvidia");
    EXPECT_EQ(info.compute_capability, "8.0");
    EXPECT_EQ(info.clock_max_mhz, 1410u);
    EXPECT_EQ(info.power_max_limit_w, 400.0);
}

TEST(NvmlInventory, AFailingOptionalQueryLeavesOnlyItsFieldOut) {
    // Pairs the entry point to break with a check on the one field that depends on it.
    struct Case {
        std::string entry_point;
        std::function<void(const GpuInfo&)> check;
    };
    // Most fields simply become empty. The name falls back to a placeholder instead, and a card
    // whose MIG query fails is taken for a physical one.
    const std::vector<Case> cases{
        {"nvmlDeviceGetName", [](const GpuInfo& info) { EXPECT_EQ(info.name, "NVIDIA GPU"); }},
        {"nvmlDeviceGetPciInfo_v3", [](const GpuInfo& info) { EXPECT_EQ(info.pci_bus_id, std::nullopt); }},
        {"nvmlDeviceGetUUID", [](const GpuInfo& info) { EXPECT_EQ(info.gpu_uuid, std::nullopt); }},
        {"nvmlDeviceGetMaxClockInfo", [](const GpuInfo& info) { EXPECT_EQ(info.clock_max_mhz, std::nullopt); }},
        {"nvmlDeviceGetCudaComputeCapability",
         [](const GpuInfo& info) { EXPECT_EQ(info.compute_capability, std::nullopt); }},
        {"nvmlDeviceGetPowerManagementLimitConstraints",
         [](const GpuInfo& info) { EXPECT_EQ(info.power_max_limit_w, std::nullopt); }},
        {"nvmlDeviceIsMigDeviceHandle", [](const GpuInfo& info) { EXPECT_EQ(info.gpu_uuid_kind, "physical"); }},
    };
    const GpuInfo complete = inventory_of(full_device("00000000:41:00.0", "GPU-5e2a"));
    for (const Case& test : cases) {
        SCOPED_TRACE(test.entry_point);
        const GpuInfo info = inventory_of(failing(full_device("00000000:41:00.0", "GPU-5e2a"), test.entry_point));
        test.check(info);
        // Everything else is as on the complete card.
        EXPECT_EQ(info.vram_gb, complete.vram_gb);
        EXPECT_EQ(info.vendor, "nvidia");
    }
}

// Both bad texts end like a failed query: the name takes its placeholder and the UUID stays empty,
// and neither makes the inventory call fail.
TEST(NvmlInventory, ATextThatIsNotUtf8OrDoesNotFitCountsAsUnreadable) {
    json::Value device = full_device("00000000:41:00.0", "GPU-5e2a");
    device["name"] = {{"hex", "4e5649c3"}};  // cut inside a character
    device["uuid"] = std::string(96, 'a');    // no room for the terminator
    const GpuInfo info = inventory_of(device);
    EXPECT_EQ(info.name, "NVIDIA GPU");
    EXPECT_EQ(info.gpu_uuid, std::nullopt);
}

TEST(NvmlInventory, AMigInstanceCarriesItsCardsUuid) {
    json::Value mig = full_device("00000000:41:00.0", "MIG-7b1e");
    // Naming a parent is what makes the fake present this device as a MIG instance.
    mig["mig_parent_uuid"] = "GPU-5e2a";
    const GpuInfo info = inventory_of(mig);
    EXPECT_EQ(info.gpu_uuid, "MIG-7b1e");
    EXPECT_EQ(info.gpu_uuid_kind, "mig");
    EXPECT_EQ(info.parent_gpu_uuid, "GPU-5e2a");

    // Still a MIG instance when its card cannot be reached.
    const GpuInfo orphan = inventory_of(failing(mig, "nvmlDeviceGetDeviceHandleFromMigDeviceHandle"));
    // The kind and the parent come from separate queries, so losing the way to the parent card
    // clears the parent UUID alone.
    EXPECT_EQ(orphan.gpu_uuid_kind, "mig");
    EXPECT_EQ(orphan.parent_gpu_uuid, std::nullopt);
}

TEST(NvmlInventory, MemoryThatCannotBeReadFailsTheWholeCall) {
    // The first card is healthy, which shows that one unreadable card fails the whole list rather
    // than giving a shorter one. A partial list could pass for a machine with fewer GPUs.
    json::Value table = FakeNvml::with_devices(
        {full_device("00000000:41:00.0", "GPU-a"), failing(full_device("00000000:81:00.0", "GPU-b"),
                                                           "nvmlDeviceGetMemoryInfo_v2", 15)});
    FakeNvml fake(table);
    const auto backend = fake.backend();
    // Compared letter for letter, so the spelling has to stay as the backend returns it.
    const std::string lost = "device fell off the bus or has otherwise become inacessible";
    EXPECT_EQ(error_of(backend->inventory()), lost);
    EXPECT_EQ(error_of(backend->sample_gpus()), lost);
    EXPECT_EQ(error_of(backend->details()), lost);
}

TEST(NvmlRounding, MemoryAndPowerRoundHalvesAwayFromZero) {
    EXPECT_EQ(vram_gb(0), 0.0);
    EXPECT_EQ(vram_gb(80 * kGiB), 80.0);
    EXPECT_EQ(vram_gb(kGiB / 4), 0.3);  // 2.5 tenths: away from zero, not to even
    // 7.5 tenths becomes 8 both away from zero and to even, so it is the quarter GiB above that
    // tells the two rules apart.
    EXPECT_EQ(vram_gb(3 * kGiB / 4), 0.8);
    // 81559 MiB / 1024 is 79.647 GiB, which rounds to 79.6.
    EXPECT_EQ(vram_gb(81559ULL << 20), 79.6);  // an "80 GB" card as its driver reports it

    EXPECT_EQ(watts_to_one_decimal(0), 0.0);
    EXPECT_EQ(watts_to_one_decimal(123456), 123.5);
    // 123450 mW is 1234.5 tenths of a watt, an exact half: away from zero gives 123.5, where
    // rounding to even would give 123.4. One milliwatt less falls below the half.
    EXPECT_EQ(watts_to_one_decimal(123450), 123.5);
    EXPECT_EQ(watts_to_one_decimal(123449), 123.4);
    EXPECT_EQ(watts_to_one_decimal(400000), 400.0);
}

// Unlike vram_gb, which keeps the measured size, this picks from a fixed set of sizes: 81559 MiB
// is 79.6 there and 80.0 here. 10.6 GiB is 0.4 from 11 and 0.6 from 10, so it gives 11. Zero bytes
// still give the smallest size, 2.0, and 300 GiB comes down to 256.
TEST(NvmlRounding, NominalMemoryIsTheNearestMarketedSizeAndTiesGoDown) {
    const std::vector<std::pair<std::uint64_t, double>> cases{
        {0, 2.0},
        {24 * kGiB - 10 * (1ULL << 20), 24.0},  // 23.99 GiB
        {10 * kGiB + kGiB / 2, 10.0},           // half way between 10 and 11
        {10 * kGiB + 6 * kGiB / 10, 11.0},
        {81559ULL << 20, 80.0},
        {300 * kGiB, 256.0},
        {(1ULL << 20) - 1, 2.0},  // less than one MiB counts as nothing
    };
    for (const auto& [bytes, nominal] : cases) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(nominal_memory_gb(bytes), nominal);
    }
}

TEST(NvmlSample, ReadsEachGpuInIndexOrder) {
    json::Value second = full_device("00000000:81:00.0", "GPU-b");
    second["name"] = "NVIDIA L40S";
    // Without clocks the second card must still be sampled, with only its clock left empty.
    second.erase("clocks");
    FakeNvml fake(FakeNvml::with_devices({full_device("00000000:41:00.0", "GPU-a"), second}));
    const auto samples = fake.backend()->sample_gpus();
    ASSERT_TRUE(samples.has_value()) << samples.error();
    ASSERT_EQ(samples->size(), 2u);
    const GpuStat& first = samples->at(0);
    EXPECT_EQ(first.index, 0u);
    EXPECT_EQ(first.name, "NVIDIA A100-SXM4-80GB");
    // Memory is counted in MiB: 80 GiB is 81920, and 1024 used leaves 80896 free.
    EXPECT_EQ(first.vram_total, 81920u);
    EXPECT_EQ(first.vram_used, 1024u);
    EXPECT_EQ(first.vram_free, 80896u);
    EXPECT_FALSE(first.ours);
    EXPECT_EQ(first.utilization, 37.0);
    EXPECT_EQ(first.utilization_memory, 12.0);
    EXPECT_EQ(first.temperature, 41.0);
    // Samples keep the milliwatts, 123456 mW as 123.456 W, whereas details rounds the same reading
    // to 123.5.
    EXPECT_EQ(first.power_draw, 123.456);
    EXPECT_EQ(first.power_limit, 400.0);
    EXPECT_EQ(first.clock_sm_mhz, 1410u);
    // A sample does not carry throttle data; throttle_state is the call that reads it.
    EXPECT_EQ(first.throttle_reasons, std::nullopt);
    EXPECT_EQ(first.throttle_at, std::nullopt);
    EXPECT_EQ(samples->at(1).index, 1u);
    EXPECT_EQ(samples->at(1).name, "NVIDIA L40S");
    EXPECT_EQ(samples->at(1).clock_sm_mhz, std::nullopt);
}

TEST(NvmlSample, PowerLimitFallsBackAndRequiredReadingsFailTheCall) {
    const json::Value card = full_device("00000000:41:00.0", "GPU-a");
    struct Case {
        std::string label;
        json::Value device;
        // Holds either the limit the sample should show or the error the whole call should return,
        // so one table covers both outcomes.
        GpuResult<double> power_limit;
    };
    // The card's two limits differ, 400 W enforced and 350 W managed, so the value shows which one
    // was used. When both fail, the error is that of the second query: code 4 for permission, not
    // the 3 from the first. The unknown code 999 is reported as an internal driver error.
    const std::vector<Case> cases{
        {"enforced limit", card, 400.0},
        {"management limit when the enforced one is unknown", failing(card, "nvmlDeviceGetEnforcedPowerLimit"), 350.0},
        {"neither limit",
         failing(failing(card, "nvmlDeviceGetEnforcedPowerLimit"), "nvmlDeviceGetPowerManagementLimit", 4),
         std::unexpected("the current user does not have permission to perform this operation")},
        {"no utilisation", device_without(card, {"utilization"}),
         std::unexpected("the requested operation is not available on the target device")},
        {"no temperature", failing(card, "nvmlDeviceGetTemperature", 999),
         std::unexpected("an internal driver error occurred")},
        {"no power reading", failing(card, "nvmlDeviceGetPowerUsage", 21), std::unexpected("no data")},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        FakeNvml fake(FakeNvml::with_devices(json::Value::array({test.device})));
        const auto samples = fake.backend()->sample_gpus();
        if (test.power_limit) {
            ASSERT_TRUE(samples.has_value()) << samples.error();
            EXPECT_EQ(samples->at(0).power_limit, *test.power_limit);
        } else {
            EXPECT_EQ(error_of(samples), test.power_limit.error());
        }
    }
}

TEST(NvmlThrottle, NamesTheActiveReasonsInTheControllersOrder) {
    struct Case {
        std::string label;
        json::Value word;  // null: the query fails
        std::vector<std::string> reasons;
    };
    // The names do not follow bit order: display_clock_setting (0x100) comes before hw_slowdown
    // (0x8), so a plain walk from the lowest bit up would break the last full case. 0x1ff sets
    // nine bits but yields eight names, because the idle bit 0x1 has none.
    const std::vector<Case> cases{
        {"none", 0, {}},
        {"idle alone has no name", 0x1, {}},
        {"power cap and display clock", 0x4 | 0x100, {"sw_power_cap", "display_clock_setting"}},
        {"bits above the known ones are ignored", 0x200 | 0x400 | 0x8, {"hw_slowdown"}},
        {"every known reason",
         0x1ff,
         {"applications_clocks_setting", "sw_power_cap", "sync_boost", "display_clock_setting", "hw_slowdown",
          "sw_thermal_slowdown", "hw_thermal_slowdown", "hw_power_brake"}},
        {"unreadable word", nullptr, {}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        json::Value device = full_device("00000000:41:00.0", "GPU-a");
        // A missing key makes the query fail, while 0 is a word that was read and names nothing.
        // Both end in an empty list and neither fails the call.
        if (test.word.is_null()) {
            device.erase("throttle_reasons");
        } else {
            device["throttle_reasons"] = test.word;
        }
        FakeNvml fake(FakeNvml::with_devices(json::Value::array({device})));
        const std::array<std::uint32_t, 1> first{0};
        const GpuThrottleState state = only(fake.backend()->throttle_state(first));
        EXPECT_EQ(state.reasons, test.reasons);
        // The clock is read apart from the throttle word, so it is present even when the word is
        // not.
        EXPECT_EQ(state.clock_sm_mhz, 1410u);
    }
}

TEST(NvmlThrottle, AnswersInRequestOrderWithOneTimeAndOpensNothingForNoIndex) {
    json::Value second = full_device("00000000:81:00.0", "GPU-b");
    second["throttle_reasons"] = 0x4;
    second.erase("clocks");
    FakeNvml fake(FakeNvml::with_devices({full_device("00000000:41:00.0", "GPU-a"), second}));
    const auto backend = fake.backend();

    const std::int64_t before = protocol::unix_now_ms();
    // Out of order and with a repeat, so the answer must hold three records that follow the
    // request: no sorting and no merging of the second 1.
    const std::array<std::uint32_t, 3> order{1, 0, 1};
    const auto states = backend->throttle_state(order);
    ASSERT_TRUE(states.has_value()) << states.error();
    ASSERT_EQ(states->size(), 3u);
    EXPECT_EQ(states->at(0).index, 1u);
    EXPECT_EQ(states->at(0).reasons, std::vector<std::string>{"sw_power_cap"});
    EXPECT_EQ(states->at(0).clock_sm_mhz, std::nullopt);
    EXPECT_EQ(states->at(1).index, 0u);
    EXPECT_EQ(states->at(1).reasons, std::vector<std::string>{});
    EXPECT_GE(states->at(0).at, before);
    // One timestamp serves the whole call, so the records can be treated as a single moment.
    EXPECT_EQ(states->at(1).at, states->at(0).at);
    EXPECT_EQ(states->at(2).at, states->at(0).at);

    // Taken after the earlier call has already opened handles, so the comparison below measures
    // only what the two empty requests add, which must be nothing.
    const unsigned opened = testing::fake_nvml_calls("nvmlDeviceGetHandleByIndex_v2");
    const auto no_states = backend->throttle_state({});
    const auto no_health = backend->health({});
    ASSERT_TRUE(no_states.has_value() && no_health.has_value());
    EXPECT_TRUE(no_states->empty());
    EXPECT_TRUE(no_health->empty());
    EXPECT_EQ(testing::fake_nvml_calls("nvmlDeviceGetHandleByIndex_v2"), opened);

    // Index 0 exists and 5 does not; the one bad index fails the whole request instead of being
    // skipped.
    const std::array<std::uint32_t, 2> unknown{0, 5};
    EXPECT_EQ(error_of(backend->throttle_state(unknown)), "a supplied argument was invalid");
    EXPECT_EQ(error_of(backend->health(unknown)), "a supplied argument was invalid");
}

TEST(NvmlHealth, ReadsEachCounterAndLeavesOutThoseThatFail) {
    const json::Value card = full_device("00000000:41:00.0", "GPU-a");
    // What the untouched card reports. Each case copies this record and changes only what its
    // altered device should change, so an effect on an unrelated counter shows up as a mismatch.
    const GpuHealth complete{.gpu_index = 0,
                             .ecc_corrected_aggregate = 5,
                             .ecc_uncorrected_aggregate = 1,
                             .retired_pages_single_bit = 3,
                             .retired_pages_double_bit = 1,
                             .retired_pages_pending = false,
                             .pcie_replay_counter = 7};
    struct Case {
        std::string label;
        json::Value device;
        std::function<void(GpuHealth&)> expected_change;
    };
    const std::vector<Case> cases{
        {"every counter", card, [](GpuHealth&) {}},
        {"no ECC", device_without(card, {"ecc"}),
         [](GpuHealth& health) {
             health.ecc_corrected_aggregate.reset();
             health.ecc_uncorrected_aggregate.reset();
         }},
        {"no page retirement", device_without(card, {"retired_pages", "retired_pages_pending"}),
         [](GpuHealth& health) {
             health.retired_pages_single_bit.reset();
             health.retired_pages_double_bit.reset();
             health.retired_pages_pending.reset();
         }},
        {"nothing retired", [&] {
             json::Value device = card;
             // Zero retired pages is a reading and must stay 0; an empty field means the count
             // could not be read.
             device["retired_pages"] = {{"single_bit", 0}, {"double_bit", 0}};
             return device;
         }(),
         [](GpuHealth& health) {
             health.retired_pages_single_bit = 0;
             health.retired_pages_double_bit = 0;
         }},
        {"pages listed but unreadable", failing(card, "nvmlDeviceGetRetiredPages_v2"),
         [](GpuHealth& health) {
             // The pending flag has a query of its own, so it keeps its value when the page lists
             // cannot be read.
             health.retired_pages_single_bit.reset();
             health.retired_pages_double_bit.reset();
         }},
        {"retirement pending", [&] {
             json::Value device = card;
             device["retired_pages_pending"] = 1;
             return device;
         }(),
         [](GpuHealth& health) { health.retired_pages_pending = true; }},
        {"pending flag out of range", [&] {
             json::Value device = card;
             // The flag is valid only as 0 or 1. A 2 is treated as unreadable, not as true.
             device["retired_pages_pending"] = 2;
             return device;
         }(),
         [](GpuHealth& health) { health.retired_pages_pending.reset(); }},
        {"no replay counter", failing(card, "nvmlDeviceGetPcieReplayCounter"),
         [](GpuHealth& health) { health.pcie_replay_counter.reset(); }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        FakeNvml fake(FakeNvml::with_devices(json::Value::array({test.device})));
        const std::array<std::uint32_t, 1> first{0};
        GpuHealth health = only(fake.backend()->health(first));
        GpuHealth expected = complete;
        test.expected_change(expected);
        // The sampling time differs from run to run, so it is copied across before the records are
        // compared.
        expected.sampled_at = health.sampled_at;
        // Comparing the JSON form checks the whole record at once, including which fields are left
        // out.
        EXPECT_EQ(json::write(health), json::write(expected));
    }
}

TEST(NvmlDetails, ReadsEveryFieldOfACard) {
    FakeNvml fake(FakeNvml::with_devices(json::Value::array({full_device("00000000:41:00.0", "GPU-a")})));
    const GpuDetails details = only(fake.backend()->details());
    EXPECT_EQ(details.index, 0u);
    EXPECT_EQ(details.name, "NVIDIA A100-SXM4-80GB");
    EXPECT_EQ(details.pci_bus_id, "00000000:41:00.0");
    EXPECT_EQ(details.serial, "1562720001234");
    EXPECT_EQ(details.vram_total, 81920u);
    EXPECT_EQ(details.vram_used, 1024u);
    EXPECT_EQ(details.vram_free, 80896u);
    EXPECT_EQ(details.vram_physical_gb, 80.0);
    EXPECT_EQ(details.utilization, 37);
    EXPECT_EQ(details.temperature, 41);
    EXPECT_EQ(details.power_draw, 123.5);
    EXPECT_EQ(details.power_limit, 400.0);
    EXPECT_EQ(details.power_max_limit, 400.0);
    EXPECT_EQ(details.power_min_limit, 100.0);
    // The graphics clock, 1275, is a different reading from the SM clock of 1410 that samples and
    // throttle states give for the same kind of card.
    EXPECT_EQ(details.clock_graphics_mhz, 1275u);
    EXPECT_EQ(details.clock_graphics_max_mhz, 1410u);
    EXPECT_EQ(details.clock_memory_mhz, 1593u);
    EXPECT_EQ(details.clock_memory_max_mhz, 1593u);
    EXPECT_EQ(details.compute_capability, "8.0");
    // Link generation and width are texts here, which lets an unread value be an empty string;
    // pcie_link gives the same values as numbers.
    EXPECT_EQ(details.pcie_gen, "4");
    EXPECT_EQ(details.pcie_gen_max, "4");
    EXPECT_EQ(details.pcie_width, "16");
    EXPECT_EQ(details.pcie_width_max, "16");
    EXPECT_EQ(details.fan_speed, 30u);
    EXPECT_EQ(details.interconnect_peers, std::vector<std::uint32_t>{});
}

TEST(NvmlDetails, ACardThatGivesOnlyItsMemoryGetsTheDefaults) {
    // Memory is the one reading this card supplies, as details fails without it. The total is 10
    // MiB short of 24 GiB and still gives a physical size of 24.0.
    json::Value bare{{"memory", {{"total", 24 * kGiB - (10ULL << 20)}, {"used", 0}, {"free", 24 * kGiB}}}};
    FakeNvml fake(FakeNvml::with_devices(json::Value::array({bare})));
    const GpuDetails details = only(fake.backend()->details());
    EXPECT_EQ(details.name, "NVIDIA GPU");
    EXPECT_EQ(details.pci_bus_id, "");
    EXPECT_EQ(details.serial, "");
    EXPECT_EQ(details.vram_physical_gb, 24.0);
    // A missing utilization or temperature becomes 0 here, although the same gap makes sample_gpus
    // fail. A 0 in these details can therefore mean "not read".
    EXPECT_EQ(details.utilization, 0);
    EXPECT_EQ(details.temperature, 0);
    EXPECT_EQ(details.power_draw, 0.0);
    EXPECT_EQ(details.power_limit, 0.0);
    EXPECT_EQ(details.power_max_limit, 0.0);
    EXPECT_EQ(details.power_min_limit, 0.0);
    EXPECT_EQ(details.clock_graphics_mhz, 0u);
    EXPECT_EQ(details.clock_memory_max_mhz, 0u);
    EXPECT_EQ(details.compute_capability, "");
    EXPECT_EQ(details.pcie_gen, "");
    EXPECT_EQ(details.pcie_width_max, "");
    // The fan speed has no such default: an absent reading stays empty and is not shown as 0.
    EXPECT_EQ(details.fan_speed, std::nullopt);
    EXPECT_EQ(details.interconnect_peers, std::vector<std::uint32_t>{});
}

// Four cards: 0 and 1 linked twice over, 0 also to an NVSwitch; 2 reports a
// link state the driver does not define before its link to 0; 3 links to
// itself and to 1, but its link to 1 cannot name its far end.
TEST(NvmlNvLink, ListsEachLinkedGpuOnceAndStopsAtTheFirstUnreadableLink) {
    // An active link, state 1, together with the bus id of the device at its far end.
    const auto link = [](const char* bus_id) { return json::Value{{"state", 1}, {"remote_bus_id", bus_id}}; };
    const json::Value off{{"state", 0}};
    std::array<json::Value, 4> devices{
        full_device("00000000:41:00.0", "GPU-0"), full_device("00000000:81:00.0", "GPU-1"),
        full_device("00000000:c1:00.0", "GPU-2"), full_device("00000000:e1:00.0", "GPU-3")};
    // Two links to card 1 must give one peer. The last link leads to a bus id that no card in the
    // table has, so it adds nothing.
    devices[0]["nvlinks"] = {link("00000000:81:00.0"), off, link("00000000:81:00.0"), link("00000000:0a:00.0")};
    devices[1]["nvlinks"] = {link("00000000:41:00.0"), link("00000000:41:00.0")};
    // The undefined state 5 ends the scan, so the valid link to card 0 behind it is not seen and
    // the peer list is empty.
    devices[2]["nvlinks"] = {json::Value{{"state", 5}}, link("00000000:41:00.0")};
    // Traced link by link: the link to itself is dropped, the one with an unreadable far end is
    // skipped, card 0 is added, and the failing state query ends the scan before the link to card
    // 1. The result is {0}.
    devices[3]["nvlinks"] = {link("00000000:e1:00.0"), json::Value{{"state", 1}, {"remote_fail", 3}},
                             link("00000000:41:00.0"), json::Value{{"fail", 3}}, link("00000000:81:00.0")};
    FakeNvml fake(FakeNvml::with_devices({devices[0], devices[1], devices[2], devices[3]}));
    const auto backend = fake.backend();

    const std::vector<std::vector<std::uint32_t>> expected{{1}, {0}, {}, {0}};
    const auto inventory = backend->inventory();
    const auto details = backend->details();
    ASSERT_TRUE(inventory.has_value()) << inventory.error();
    ASSERT_TRUE(details.has_value()) << details.error();
    // Inventory and details each report peers, and both must give the same list for a card.
    for (std::size_t index = 0; index < expected.size(); ++index) {
        SCOPED_TRACE(index);
        EXPECT_EQ(inventory->at(index).nvlink_peers, expected[index]);
        EXPECT_EQ(details->at(index).interconnect_peers, expected[index]);
    }
}

TEST(NvmlNvLink, PeersAreFoundOnlyAmongCardsThatNameTheirBus) {
    // Card 1 cannot give its PCI record, so a link to its bus finds no GPU;
    // when two cards claim one bus id, the later index owns it.
    json::Value first = full_device("00000000:41:00.0", "GPU-0");
    first["nvlinks"] = {json::Value{{"state", 1}, {"remote_bus_id", "00000000:81:00.0"}},
                        json::Value{{"state", 1}, {"remote_bus_id", "00000000:c1:00.0"}}};
    // Card 1 fails only its PCI query, so it stays in the inventory but cannot be matched by bus
    // id. Cards 2 and 3 share a bus id, and the link to it resolves to 3.
    FakeNvml fake(FakeNvml::with_devices({first, failing(full_device("00000000:81:00.0", "GPU-1"), "nvmlDeviceGetPciInfo_v3"),
                                          full_device("00000000:c1:00.0", "GPU-2"),
                                          full_device("00000000:c1:00.0", "GPU-3")}));
    const auto inventory = fake.backend()->inventory();
    ASSERT_TRUE(inventory.has_value()) << inventory.error();
    EXPECT_EQ(inventory->at(0).nvlink_peers, std::vector<std::uint32_t>{3});
    EXPECT_EQ(inventory->at(1).pci_bus_id, std::nullopt);
}

TEST(NvmlPcieLink, GivesTheCurrentLinkOrNone) {
    const json::Value card = full_device("00000000:41:00.0", "GPU-a");
    json::Value gen3 = card;
    // Replaces generation and width together, so the second card proves that the pair is read from
    // the card asked for.
    gen3["pcie"] = {{"gen", 3}, {"width", 8}};
    FakeNvml fake(FakeNvml::with_devices({card, gen3, failing(card, "nvmlDeviceGetCurrPcieLinkWidth"),
                                          failing(card, "nvmlDeviceGetCurrPcieLinkGeneration")}));
    const auto backend = fake.backend();
    EXPECT_EQ(backend->pcie_link(0), (PcieLink{4, 16}));
    EXPECT_EQ(backend->pcie_link(1), (PcieLink{3, 8}));
    // A link is given only when both halves can be read: a missing width or a missing generation
    // drops the pair.
    EXPECT_EQ(backend->pcie_link(2), std::nullopt);
    EXPECT_EQ(backend->pcie_link(3), std::nullopt);
    // The table has cards 0 to 3, so index 4 cannot be opened; that too gives an empty result.
    EXPECT_EQ(backend->pcie_link(4), std::nullopt);
}

}  // namespace
}  // namespace tamber_worker::gpu
