// Asking the controller which cached models may be evicted. The worker never
// removes a model on its own judgement alone: it offers candidates in
// "worker:eviction_advice_request" and waits a short time for
// "cmd:eviction_advice_response", whose ordered "allowed" list it then follows.
// No answer, a late one or a failed request all mean: evict nothing.
//
// Also here: which hub entries may be offered at all, and whether a
// repository is busy (being staged, published or imported right now).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cache/hub_layout.hpp"
#include "protocol/envelope.hpp"
#include "router/outbound_queue.hpp"
#include "util/json_record.hpp"

namespace tamber_worker::cache {

class ModelTargetLocks;
class StagingArea;

inline constexpr std::string_view kEvictionAdviceRequestType = "worker:eviction_advice_request";
// How long a request waits for the controller's answer.
inline constexpr std::chrono::seconds kEvictionAdviceWait{15};

// One model offered for eviction; JSON keys in field order ("revision" left
// out when none).
struct EvictionCandidate {
    std::string hf_repo;
    std::optional<std::string> revision;
    double size_gb = 0;
    // Seconds since the Unix epoch (the repository directory's modification time).
    std::int64_t last_used_at = 0;
    // It carries the worker's ownership marker.
    bool owned = false;

    bool operator==(const EvictionCandidate&) const = default;
};

struct EvictionAdviceRequest {
    std::string request_id;
    std::string disk_id;
    double needed_gb = 0;
    std::vector<EvictionCandidate> candidates;
};

// prefix, "-", Unix milliseconds, "-", a process-wide counter: unique within
// the process even within one millisecond.
[[nodiscard]] std::string next_eviction_request_id(std::string_view prefix);

// Sends the request and waits up to `wait` for the answer; the allowed models
// in the controller's order, or an empty list (no answer, a full queue, a
// reply allowing nothing). Never fails.
[[nodiscard]] boost::asio::awaitable<std::vector<protocol::EvictionAllowedModel>> request_eviction_advice(
    const router::OutboundSender& outbound, std::string_view prefix, std::string disk_id, double needed_gb,
    std::vector<EvictionCandidate> candidates, std::chrono::steady_clock::duration wait = kEvictionAdviceWait);

// Blocking. The candidate of a hub entry; none when its name is not a
// repository directory name. Its revision and marker are read beneath the
// hub folder `hub` holds (a descriptor the caller holds since the hub was
// judged), the repository opened from it without following a link; the
// entry's path only names it in messages.
[[nodiscard]] std::optional<EvictionCandidate> eviction_candidate_from_entry(const HubModelEntry& entry, int hub);

// Whether the repository directory `dir_name` (models--org--name) is being
// written right now: a live watch guard on it, or its primary target permit
// held (a staging, a publication, an import, a deletion).
[[nodiscard]] bool is_repo_busy(std::string_view dir_name);

// Blocking. Removes an allowed model, with its ownership and verification
// markers, while holding its primary target permit from `locks`, so that no
// staging, publication, import or deletion of it can begin half way. The
// controller's answer comes a while after the model was offered, so it is
// asked again here: a model busy by now (a live watch guard, its permit held
// or awaited) or, with `unused_before`, used at or after that time (seconds
// since the Unix epoch) is kept and logged. False when it was kept or could
// not be removed. The model is removed from the hub of `area` (the root's
// staging area its caller holds since the root was judged), into that area;
// the entry's path only names it in messages.
[[nodiscard]] bool evict_idle_model(cache::ModelTargetLocks& locks, const StagingArea& area,
                                    const HubModelEntry& entry, std::string_view repo_id,
                                    std::optional<std::int64_t> unused_before = std::nullopt);

// The entries that may be offered, in their order: owned (or any, with
// `allow_unmanaged`), not named by the in-use texts, not busy, not
// `exclude_repo_id`, and, with a cutoff, modified before it. Each entry and
// its marker are looked at beneath the hub folder `hub` holds, as
// `eviction_candidate_from_entry` reads them.
[[nodiscard]] std::vector<HubModelEntry> evictable_entries(int hub, const std::vector<HubModelEntry>& entries,
                                                           bool allow_unmanaged, std::span<const std::string> in_use,
                                                           std::optional<std::int64_t> cutoff = std::nullopt,
                                                           std::optional<std::string_view> exclude_repo_id = std::nullopt);

}  // namespace tamber_worker::cache

namespace tamber_worker::json {

template <>
struct Codec<cache::EvictionCandidate> : RecordCodec<cache::EvictionCandidate> {
    using T = cache::EvictionCandidate;
    static constexpr std::string_view name = "struct EvictionCandidate";
    static constexpr auto fields = std::tuple{
        required("hfRepo", &T::hf_repo),
        optional("revision", &T::revision).omitted_when_none(),
        required("sizeGb", &T::size_gb),
        required("lastUsedAt", &T::last_used_at),
        required("owned", &T::owned),
    };
};

template <>
struct Codec<cache::EvictionAdviceRequest> : RecordCodec<cache::EvictionAdviceRequest> {
    using T = cache::EvictionAdviceRequest;
    static constexpr std::string_view name = "struct EvictionAdviceRequest";
    static constexpr auto fields = std::tuple{
        required("requestId", &T::request_id),
        required("diskId", &T::disk_id),
        required("neededGb", &T::needed_gb),
        required("candidates", &T::candidates),
    };
};

}  // namespace tamber_worker::json
