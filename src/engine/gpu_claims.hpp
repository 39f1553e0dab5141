// Which GPUs each workload (engine container or engine process) holds, and for
// how long after its end they still count as busy. The GPU monitor reads the
// claimed set to tell the controller which GPUs the worker's own workloads use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamber_worker::engine {

// A released claim still holds its GPUs this long.
inline constexpr std::chrono::seconds kGpuClaimGrace{60};

struct GpuClaim {
    // In the order given, duplicates kept.
    std::vector<std::uint32_t> gpu_indices;
    // When the workload ended; none while it runs.
    std::optional<std::chrono::steady_clock::time_point> released_at;
    // A host process workload's claim; the Docker snapshot leaves these alone.
    bool process = false;

    bool operator==(const GpuClaim&) const = default;
};

class GpuClaims {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit GpuClaims(Clock now = [] { return std::chrono::steady_clock::now(); });

    // Inserts or replaces the claim of `workload_id` as running (a restart
    // clears an earlier release).
    void insert(std::string workload_id, std::vector<std::uint32_t> gpu_indices, bool process);
    // Marks the claim released now; an earlier release time is kept and an
    // unknown id is ignored.
    void release(std::string_view workload_id);
    // Drops a claim without a grace period.
    void erase(std::string_view workload_id);
    // One reconciliation with the containers Docker runs, under one hold:
    // releases the running claims of containers no longer running (never a
    // process workload's), and gives the `candidates` that have no entry at
    // all (held or released).
    [[nodiscard]] std::vector<std::string> reconcile_containers(const std::set<std::string, std::less<>>& running,
                                                                std::vector<std::string> candidates);
    // A container's claim from its device requests: the indices sorted and
    // de-duplicated; none records nothing.
    void record_container_claim(std::string workload_id, std::vector<std::uint32_t> gpu_indices);
    // Drops the claims released more than the grace period ago and gives the
    // GPUs of all the others.
    [[nodiscard]] std::set<std::uint32_t> claimed();
    [[nodiscard]] std::map<std::string, GpuClaim, std::less<>> claims() const;

private:
    Clock now_;
    mutable std::mutex mutex_;
    std::map<std::string, GpuClaim, std::less<>> claims_;
};

// The table shared by the whole process, created on first use.
[[nodiscard]] GpuClaims& process_gpu_claims();

// Decimal texts of the ids, in order.
[[nodiscard]] std::vector<std::string> gpu_ids_to_texts(std::span<const std::uint64_t> gpu_ids);

// Reads a "0, 2,x" list: split at ",", each piece trimmed and read as an
// unsigned 32-bit number; pieces that do not read are skipped.
[[nodiscard]] std::vector<std::uint32_t> parse_gpu_list_text(std::string_view text);

// The ids that name a GPU index (0..2^32-1), in order; larger ids are skipped
// rather than cut to 32 bits, which would claim another GPU.
[[nodiscard]] std::vector<std::uint32_t> gpu_claim_indices(std::span<const std::uint64_t> gpu_ids);

// A process workload's claim in the process table from its GPU list text; an
// empty list records nothing.
void claim_gpus(std::string workload_id, std::string_view gpu_list_text);
// Releases a claim in the process table.
void release_gpus(std::string_view workload_id);

}  // namespace tamber_worker::engine
