/*
 * Keeps one mutex-guarded map from workload id to the GPUs that workload holds. A claim starts
 * with `insert`, is stamped as ended by `release` or by a container snapshot, and leaves the map
 * when `claimed` sweeps it after its grace period or `erase` drops it at once. No timer runs here,
 * so an expired claim stays visible in `claims` until `claimed` is next called. The free functions
 * turn id lists into 32-bit indices and feed the process-wide table with host process workloads.
 */
#include "engine/gpu_claims.hpp"

#include <algorithm>
#include <limits>

#include "core/config.hpp"
#include "util/white_space.hpp"

namespace tamber_worker::engine {

GpuClaims::GpuClaims(Clock now) : now_(std::move(now)) {}

void GpuClaims::insert(std::string workload_id, std::vector<std::uint32_t> gpu_indices, bool process) {
    std::lock_guard lock(mutex_);
    claims_.insert_or_assign(std::move(workload_id), GpuClaim{std::move(gpu_indices), std::nullopt, process});
}

void GpuClaims::release(std::string_view workload_id) {
    // The clock is read before the lock is taken, so a caller-supplied clock never runs under the
    // mutex.
    const auto now = now_();
    std::lock_guard lock(mutex_);
    const auto found = claims_.find(workload_id);
    // Keeping the first release time means a repeated release cannot stretch the grace period.
    if (found != claims_.end() && !found->second.released_at) found->second.released_at = now;
}

void GpuClaims::erase(std::string_view workload_id) {
    std::lock_guard lock(mutex_);
    if (const auto found = claims_.find(workload_id); found != claims_.end()) claims_.erase(found);
}

std::vector<std::string> GpuClaims::reconcile_containers(const std::set<std::string, std::less<>>& running,
                                                         std::vector<std::string> candidates) {
    const auto now = now_();
    std::lock_guard lock(mutex_);
    // A released entry still counts as known, so its candidate is withheld until `claimed` or
    // `erase` has removed it.
    std::erase_if(candidates, [&](const std::string& id) { return claims_.contains(id); });
    for (auto& [id, claim] : claims_) {
        if (!claim.process && !claim.released_at && !running.contains(id)) claim.released_at = now;
    }
    return candidates;
}

void GpuClaims::record_container_claim(std::string workload_id, std::vector<std::uint32_t> gpu_indices) {
    // `unique` drops only adjacent repeats, hence the sort first: {2, 0, 2} becomes {0, 2, 2} and
    // then {0, 2}.
    std::ranges::sort(gpu_indices);
    gpu_indices.erase(std::unique(gpu_indices.begin(), gpu_indices.end()), gpu_indices.end());
    if (gpu_indices.empty()) return;
    insert(std::move(workload_id), std::move(gpu_indices), false);
}

std::set<std::uint32_t> GpuClaims::claimed() {
    const auto now = now_();
    std::lock_guard lock(mutex_);
    std::erase_if(claims_, [&](const auto& entry) {
        const auto& released = entry.second.released_at;
        // A claim released exactly 60 seconds ago is still kept. A release that slips in between
        // the clock reading and the lock gives a negative difference, which also keeps the claim.
        return released && now - *released > kGpuClaimGrace;
    });
    std::set<std::uint32_t> indices;
    for (const auto& [id, claim] : claims_) indices.insert(claim.gpu_indices.begin(), claim.gpu_indices.end());
    return indices;
}

std::map<std::string, GpuClaim, std::less<>> GpuClaims::claims() const {
    std::lock_guard lock(mutex_);
    return claims_;
}

GpuClaims& process_gpu_claims() {
    static GpuClaims claims;
    return claims;
}

std::vector<std::string> gpu_ids_to_texts(std::span<const std::uint64_t> gpu_ids) {
    std::vector<std::string> texts;
    texts.reserve(gpu_ids.size());
    for (const auto id : gpu_ids) texts.push_back(std::to_string(id));
    return texts;
}

std::vector<std::uint32_t> parse_gpu_list_text(std::string_view text) {
    std::vector<std::uint32_t> indices;
    std::size_t start = 0;
    // `start` may equal the size after a trailing comma, which yields one last empty piece. "0,
    // 2,x" splits into "0", "2" and "x" and gives {0, 2}.
    while (start <= text.size()) {
        const auto comma = text.find(',', start);
        const auto end = comma == std::string_view::npos ? text.size() : comma;
        const auto piece = util::trim_white_space(text.substr(start, end - start));
        if (const auto value = core::parse_decimal(piece, std::numeric_limits<std::uint32_t>::max())) {
            indices.push_back(static_cast<std::uint32_t>(*value));
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return indices;
}

std::vector<std::uint32_t> gpu_claim_indices(std::span<const std::uint64_t> gpu_ids) {
    std::vector<std::uint32_t> indices;
    for (const auto id : gpu_ids) {
        if (id <= std::numeric_limits<std::uint32_t>::max()) indices.push_back(static_cast<std::uint32_t>(id));
    }
    return indices;
}

void claim_gpus(std::string workload_id, std::string_view gpu_list_text) {
    auto indices = parse_gpu_list_text(gpu_list_text);
    if (indices.empty()) return;
    process_gpu_claims().insert(std::move(workload_id), std::move(indices), true);
}

void release_gpus(std::string_view workload_id) { process_gpu_claims().release(workload_id); }

}  // namespace tamber_worker::engine
