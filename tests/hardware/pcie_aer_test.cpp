/*
 * Checks how PCIe error counters are read from a directory tree laid out like sysfs and reported
 * per GPU. A temporary directory serves as the root and a fake NVML supplies the GPU list. The bus
 * id from NVML is normalised to a directory name, the three counter files found there are parsed,
 * and the results become either a JSON report on the whole inventory or totals over chosen GPUs.
 * The last test sends the command through the module over the same tree.
 */
#include "hardware/pcie_aer.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "gpu/fake_nvml.hpp"
#include "hardware/pcie_module.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::hardware {
namespace {

using gpu::testing::FakeNvml;
using gpu::testing::full_device;

TEST(NormalizePciBusId, GivesTheSysfsFormOrNothing) {
    // The domain is brought to four digits, by cutting 00000000 down or padding 1 to 0001; hex
    // becomes lower case and outer whitespace goes. An id without a domain gives nothing, and so
    // does one with trailing text such as /x, which matters because the result is used as a
    // directory name.
    const struct {
        std::optional<std::string> in;
        std::optional<std::string> out;
    } cases[] = {
        {"00000000:65:00.0", "0000:65:00.0"}, {"0000:B3:00.0", "0000:b3:00.0"}, {" 1:03:00.0\n", "0001:03:00.0"},
        {"65:00.0", std::nullopt},            {std::nullopt, std::nullopt},     {"0000:65:00.0/x", std::nullopt},
        {"0000:zz:00.0", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_pci_bus_id(c.in), c.out) << c.in.value_or("(none)");
}

TEST(AerKind, SumsEveryCountedLineAndListsTheNonZeroOnes) {
    testing::TempDir dir;
    // The total is 3 + 2 + 5 = 10: the line named TOTAL_ERR_COR is added like the others, a
    // leading plus is accepted and a third word is ignored. The negative count and the lone word
    // are dropped, and the zero is left out of the details.
    std::ofstream(dir / "f") << "BadTLP 3\nTimeout +2\nRxErr 0\nBadDLLP -1\nlonely\nTOTAL_ERR_COR 5 extra\n";
    EXPECT_EQ(json::dump(aer_kind_json(read_aer_counters(dir / "f"))),
              R"({"available":true,"total":10,"details":{"BadTLP":3,"Timeout":2,"TOTAL_ERR_COR":5}})");
    // A missing file has no total at all, so it cannot be mistaken for a file that counted zero
    // errors.
    EXPECT_EQ(json::dump(aer_kind_json(read_aer_counters(dir / "missing"))), R"({"available":false})");
}

class AerSysfs : public ::testing::Test {
protected:
    AerSysfs() {
        auto unaddressed = full_device("00000000:67:00.0", "GPU-c");
        // Without a bus id there is no directory to look for, which makes GPU 2 the unavailable
        // one in the report.
        unaddressed.erase("bus_id");
        nvml_ = std::make_unique<FakeNvml>(FakeNvml::with_devices(json::Value::array(
            {full_device("00000000:65:00.0", "GPU-a"), full_device("00000000:66:00.0", "GPU-b"), unaddressed,
             full_device("00000000:68:00.0", "GPU-d")})));
        backend_ = nvml_->backend();
        // GPU 0 has all three files; GPU 1's kernel has no AER; GPU 3 has no directory.
        const auto gpu0 = root_ / "0000:65:00.0";
        std::filesystem::create_directories(gpu0);
        std::ofstream(gpu0 / "aer_dev_correctable") << "RxErr 0\nBadTLP 3\nTimeout 2\n";
        std::ofstream(gpu0 / "aer_dev_nonfatal") << "Undefined 0\n";
        std::ofstream(gpu0 / "aer_dev_fatal") << "Undefined 0\n";
        std::filesystem::create_directories(root_ / "0000:66:00.0");
    }

    testing::TempDir root_;
    std::unique_ptr<FakeNvml> nvml_;
    std::unique_ptr<gpu::NvmlBackend> backend_;
};

TEST_F(AerSysfs, ReportsEveryGpuInInventoryOrder) {
    const auto report = aer_report(*backend_, root_.path());
    // Comparing dumped text also fixes the order of the keys.
    EXPECT_EQ(json::dump(report["gpus"][0]),
              R"({"bdf":"0000:65:00.0","exists":true,)"
              R"("correctable":{"available":true,"total":5,"details":{"BadTLP":3,"Timeout":2}},)"
              R"("nonfatal":{"available":true,"total":0,"details":{}},"fatal":{"available":true,"total":0,"details":{}},)"
              R"("index":0,"available":true})");
    EXPECT_EQ(json::dump(report["gpus"][1]),
              R"({"bdf":"0000:66:00.0","exists":true,"correctable":{"available":false},)"
              R"("nonfatal":{"available":false},"fatal":{"available":false},"index":1,"available":true})");
    // Here available tells whether the GPU has a usable address, while exists tells whether its
    // directory was found. GPU 2 fails the first, and GPU 3 below passes it but fails the second.
    EXPECT_EQ(json::dump(report["gpus"][2]), R"({"index":2,"available":false})");
    EXPECT_EQ(json::dump(report["gpus"][3]), R"({"bdf":"0000:68:00.0","exists":false,"index":3,"available":true})");
    EXPECT_EQ(report["available"], true);
}

TEST_F(AerSysfs, TotalsCountTheGpusAskedAboutWhoseDeviceExists) {
    // An empty selection means all GPUs. Only GPU 0 has counters, so the correctable total is 3 +
    // 2 = 5.
    EXPECT_EQ(aer_totals(*backend_, {}, root_.path()), (AerTotals{5, 0, 0}));
    const std::vector<std::uint32_t> only_second{1};
    // GPU 1 has a directory but none of the three files, which gives no totals rather than zeros.
    EXPECT_EQ(aer_totals(*backend_, only_second, root_.path()), std::nullopt) << "no readable file";
    const std::vector<std::uint32_t> first{0, 3};
    // GPU 3 has no directory; it is skipped and does not spoil the counts of GPU 0.
    EXPECT_EQ(aer_totals(*backend_, first, root_.path()), (AerTotals{5, 0, 0}));
}

TEST_F(AerSysfs, TheModuleAnswersTheCommandAndNothingElse) {
    test_support::RunningRuntime runtime(1, 1);
    auto queue = router::make_outbound_queue(runtime.executor());
    auto context = *test_support::make_context(runtime, queue.sender);
    // Moves the backend out of the fixture, so backend_ is null from here on and must not be used
    // again in this test.
    context.gpu = std::shared_ptr<gpu::GpuBackend>(std::move(backend_));
    PcieModule module(root_.path());
    const auto reply = runtime.run(module.handle("cmd:pcie_aer", json::Value::object(), context));
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["gpus"].size(), 4u);
    const auto other = runtime.run(module.handle_pcie_command("cmd:gpu_live_start", nullptr, context));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().display(), "capability unavailable: pcie owns no command cmd:gpu_live_start");
}

}  // namespace
}  // namespace tamber_worker::hardware
