/*
 * Tests the PCIe bandwidth measurement with a fake CUDA driver library, whose devices and failures
 * come from a JSON table, and a fake NVML for the GPU list. The small pieces come first: choosing
 * GPUs, spotting load, matching bus ids and rounding. The measurement then works through the GPUs
 * in two passes; a failure on one GPU stays in that GPU's result, while a missing or failing
 * driver ends the whole call. The module command wraps this in a reply that adds load, isolation
 * and a summary error.
 */
#include "hardware/pcie_bandwidth.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>

#include "gpu/fake_nvml.hpp"
#include "hardware/pcie_module.hpp"
#include "support/config_fixtures.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::hardware {
namespace {

using gpu::testing::FakeNvml;
using gpu::testing::full_device;

// Writes the fake driver's table for one test.
class FakeCuda {
public:
    // Has to run before the measurement that should see the table. The unnamed stream is destroyed
    // at the end of its statement, so the file is complete before the variable points to it.
    explicit FakeCuda(const json::Value& table) {
        std::ofstream(dir_ / "cuda.json") << json::dump(table);
        env_.set("TMBR_FAKE_CUDA_CONFIG", (dir_ / "cuda.json").string());
    }

    static int outstanding() {
        // RTLD_NOLOAD yields a handle only if the library is already in the process, so the count
        // comes from the copy the measurement used and not from a freshly loaded one. The handle
        // still adds a reference, hence the dlclose below.
        void* handle = dlopen(TMBR_FAKE_CUDA, RTLD_NOW | RTLD_NOLOAD);
        if (handle == nullptr) return 0;
        auto count = reinterpret_cast<int (*)()>(dlsym(handle, "fake_cuda_outstanding"));
        const int value = count != nullptr ? count() : 0;
        dlclose(handle);
        return value;
    }

private:
    testing::TempDir dir_;
    testing::ScopedEnv env_;
};

gpu::GpuDetails details_of(std::uint32_t index, std::string bus_id, std::uint64_t vram_used = 0) {
    gpu::GpuDetails details;
    details.index = index;
    details.pci_bus_id = std::move(bus_id);
    details.vram_used = vram_used;
    return details;
}

TEST(PcieBandwidthPieces, SelectionLoadKeysAndRounding) {
    // The two memory figures sit on either side of the load threshold: 1025 counts as load and
    // 1024 does not.
    const std::vector<gpu::GpuDetails> details{details_of(0, "00000000:65:00.0", 1025), details_of(1, "x", 1024)};
    // Index 9 matches no GPU and is dropped, while the requested order and the repeated 1 are kept
    // in the selection.
    const std::vector<std::uint64_t> indices{1, 9, 0, 1};
    EXPECT_EQ(select_gpus(details, indices),
              (std::vector<SelectedGpu>{{1, "x"}, {0, "00000000:65:00.0"}, {1, "x"}}));
    EXPECT_EQ(gpus_under_load(details, indices), (std::set<std::uint64_t>{0}));

    EXPECT_EQ(cuda_bus_id_key("00000000:65:00.0"), "0000:65:00.0");
    EXPECT_EQ(cuda_bus_id_key(" 0000:B3:00.0 "), "0000:b3:00.0");
    EXPECT_EQ(cuda_bus_id_key("1:03:00.0"), "0001:03:00.0");
    // An id without a domain comes back unchanged, where normalize_pci_bus_id would give nothing.
    EXPECT_EQ(cuda_bus_id_key("65:00.0"), "65:00.0");

    // The argument is 5.36870912 divided by a rate, and the function turns it back into that rate
    // with one decimal: 25.04 becomes 25.0 and 25.06 becomes 25.1.
    EXPECT_EQ(bandwidth_gbps(5.36870912 / 25.04), 25.0);
    EXPECT_EQ(bandwidth_gbps(5.36870912 / 25.06), 25.1);
}

TEST(MeasureBandwidth, EachGpuIsMeasuredOrSaysWhyAndEverythingIsGivenBack) {
    // One device works, one fails when host memory is allocated and one fails on its first copy to
    // the device. The fourth GPU requested below is not in the table at all.
    FakeCuda cuda(json::Value{{"devices",
                               {{{"bus_id", "0000:65:00.0"}},
                                {{"bus_id", "0000:66:00.0"}, {"fail", {{"cuMemAllocHost_v2", 2}}}},
                                {{"bus_id", "0000:67:00.0"}, {"fail", {{"cuMemcpyHtoD_v2", 700}}}}}}});
    std::vector<std::pair<std::uint32_t, std::uint32_t>> samples{{4, 16}, {3, 8}, {3, 16}, {4, 8}};
    std::size_t next = 0;
    // Cycles through the samples whichever GPU is asked about, so the link seems to change during
    // the run. The result expected for GPU 0 is the best of them, generation 4 with width 16.
    const LinkProbe probe = [&](std::uint32_t) -> std::optional<gpu::PcieLink> {
        const auto sample = samples[next++ % samples.size()];
        return gpu::PcieLink{sample.first, sample.second};
    };
    // The first id has an eight-digit domain and the table a four-digit one, so the match depends
    // on both being reduced to the same key.
    const auto results = measure_bandwidth_libcuda(
        {{0, "00000000:65:00.0"}, {1, "0000:66:00.0"}, {2, "0000:67:00.0"}, {3, "0000:99:00.0"}}, probe, TMBR_FAKE_CUDA);
    ASSERT_TRUE(results) << results.error();
    ASSERT_EQ(results->size(), 4u);
    const auto& measured = (*results)[0];
    EXPECT_FALSE(measured.error);
    ASSERT_TRUE(measured.h2d_gbps && measured.d2h_gbps);
    EXPECT_GT(*measured.h2d_gbps, 0);
    EXPECT_EQ(measured.link_under_load, (std::pair<std::uint32_t, std::uint32_t>{4, 16}));
    EXPECT_EQ((*results)[1].error, "cuMemAllocHost failed (CUresult 2)");
    // The host buffer is allocated before any copy, so this GPU never reaches the point where its
    // link is sampled.
    EXPECT_FALSE((*results)[1].link_under_load);
    EXPECT_EQ((*results)[2].error, "warmup memcpy failed (CUresult 700)") << "the first pass's failure is reported";
    EXPECT_FALSE((*results)[2].h2d_gbps);
    EXPECT_TRUE((*results)[2].link_under_load) << "the second pass still sampled the link";
    EXPECT_EQ((*results)[3].error, "no CUDA device matches PCI 0000:99:00.0");
    // Two of the GPUs failed partway, so a count of zero covers the cleanup on error paths as well
    // as the normal one.
    EXPECT_EQ(FakeCuda::outstanding(), 0) << "buffers and contexts are all given back";
}

TEST(MeasureBandwidth, FailuresOfTheWholeMeasurement) {
    // No GPUs and an empty probe are enough, because loading the library fails before either is
    // used.
    const auto missing = measure_bandwidth_libcuda({}, {}, "/nonexistent/libcuda.so.1");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("CUDA driver library (libcuda.so.1) not available: ")) << missing.error();
    EXPECT_TRUE(missing.error().ends_with("the worker needs NVIDIA_DRIVER_CAPABILITIES to include 'compute'"));

    FakeCuda cuda(json::Value{{"fail", {{"cuInit", 3}}}});
    EXPECT_EQ(measure_bandwidth_libcuda({}, {}, TMBR_FAKE_CUDA).error(), "cuInit failed (CUresult 3)");
}

TEST(PcieBandwidthCommand, RepliesWithResultsIsolationAndTheFirstError) {
    FakeCuda cuda(json::Value{{"devices", {{{"bus_id", "0000:3b:00.0"}}}}});
    auto busy = full_device("00000000:3C:00.0", "GPU-b");
    // GPU 1 has 2 GiB in use, which marks it as under load, and the CUDA table has no device for
    // it, so its result carries an error too.
    busy["memory"]["used"] = 2ull << 30;
    FakeNvml nvml(FakeNvml::with_devices(json::Value::array({full_device("00000000:3B:00.0", "GPU-a"), busy})));
    test_support::RunningRuntime runtime(1, 2);
    auto queue = router::make_outbound_queue(runtime.executor());
    auto context = *test_support::make_context(runtime, queue.sender);
    context.gpu = nvml.backend();
    PcieModule module(kPciDevicesRoot, TMBR_FAKE_CUDA);

    // The text "1" and the negative -2 are not usable indices and are dropped, which leaves GPUs 0
    // and 1 and so two results.
    const auto all = runtime.run(module.handle("cmd:pcie_bandwidth", {{"gpuIds", {0, "1", -2, 1}}}, context));
    ASSERT_TRUE(all);
    EXPECT_EQ((*all)["image"], "in-process (libcuda)");
    ASSERT_EQ((*all)["results"].size(), 2u);
    EXPECT_TRUE((*all)["results"][0].contains("h2d_gbps"));
    EXPECT_EQ((*all)["results"][1]["under_load"], true);
    EXPECT_EQ((*all)["results"][1]["error"], "no CUDA device matches PCI 00000000:3C:00.0");
    // One selected GPU under load is enough to make the whole run count as not isolated.
    EXPECT_EQ((*all)["isolated"], false);
    EXPECT_FALSE(all->contains("error")) << "one GPU was measured";

    // Index 9 names no GPU. The results are then empty, nothing is under load, so isolated is
    // true, and the summary error appears because no GPU was measured.
    const auto none = runtime.run(module.handle("cmd:pcie_bandwidth", {{"gpuIds", json::Value::array({9})}}, context));
    EXPECT_EQ(*none, (json::Value{{"image", "in-process (libcuda)"},
                                  {"results", json::Value::array()},
                                  {"isolated", true},
                                  {"error", "no GPU produced a bandwidth measurement"}}));

    // Without the driver the reply still succeeds as a command: the image is empty, the results
    // stay an array, and the reason is in error.
    PcieModule without_driver(kPciDevicesRoot, "/nonexistent/libcuda.so.1");
    const auto failed = runtime.run(without_driver.handle("cmd:pcie_bandwidth", nullptr, context));
    EXPECT_EQ((*failed)["image"], "");
    EXPECT_EQ((*failed)["results"], json::Value::array());
    EXPECT_TRUE((*failed)["error"].get<std::string>().starts_with("CUDA driver library (libcuda.so.1) not available"));
}

}  // namespace
}  // namespace tamber_worker::hardware
