/*
 * Pins the exact JSON text a GpuInfo is written as, once with its fields filled in and once with
 * the optional ones absent. Comparing whole strings fixes key order, number format and the choice
 * between a null and a missing key.
 */
#include <gtest/gtest.h>

#include "gpu/backend.hpp"
#include "util/json.hpp"

namespace tamber_worker::gpu {
namespace {

TEST(GpuInfoJson, WritesEveryKeyInOrderWhenAllArePresent) {
    const GpuInfo info{.index = 1,
                       .name = "NVIDIA H100 80GB HBM3",
                       .pci_bus_id = "00000000:41:00.0",
                       .gpu_uuid = "MIG-1234",
                       .gpu_uuid_kind = "mig",
                       .parent_gpu_uuid = "GPU-abcd",
                       .vram_gb = 79.6,
                       .nvlink_peers = std::vector<std::uint32_t>{0, 2},
                       .vendor = "nvidia",
                       .compute_capability = "9.0",
                       .clock_max_mhz = 1980,
                       .power_max_limit_w = 700.0};
    EXPECT_EQ(json::dump(json::write(info)),
              R"({"index":1,"name":"NVIDIA H100 80GB HBM3","pci_bus_id":"00000000:41:00.0","gpu_uuid":"MIG-1234",)"
              R"("gpu_uuid_kind":"mig","parent_gpu_uuid":"GPU-abcd","vram_gb":79.6,"nvlink_peers":[0,2],)"
              R"("vendor":"nvidia","compute_capability":"9.0","clock_max_mhz":1980,"power_max_limit_w":700.0})");
}

// Absent values: some keys disappear, others stay as null, as the controller reads them.
TEST(GpuInfoJson, LeavesOutOrNullsAbsentValuesPerKey) {
    // The bus id, both UUID fields, the maximum clock and the power limit vanish when absent,
    // while the parent UUID, NVLink peers and compute capability remain as null. A zero `vram_gb`
    // is a value, not an absence, and is written as 0.0.
    const GpuInfo info{.index = 0, .name = "NVIDIA GPU", .vram_gb = 0.0, .vendor = "nvidia"};
    EXPECT_EQ(json::dump(json::write(info)),
              R"({"index":0,"name":"NVIDIA GPU","parent_gpu_uuid":null,"vram_gb":0.0,"nvlink_peers":null,)"
              R"("vendor":"nvidia","compute_capability":null})");
}

}  // namespace
}  // namespace tamber_worker::gpu
