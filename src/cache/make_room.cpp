/*
 * Works out how many bytes a cache disk is short of before a model is staged, offers the evictable
 * models for advice, and removes allowed ones until the shortage is covered. `make_room` drives
 * this as a coroutine: `plan_room` and `evict_allowed` do the file-system work on the blocking
 * pool, with the wait for advice between them. Both halves share one `RoomPlan`, whose total and
 * candidates shrink as models go. Byte sums and differences saturate, so extreme sizes cannot wrap
 * round into a wrong deficit.
 */
#include "cache/make_room.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "cache/disk_reservation.hpp"
#include "cache/hub_layout.hpp"
#include "cache/staging_area.hpp"
#include "util/log.hpp"
#include "router/events.hpp"
#include "router/module.hpp"
#include "cache/target_locks.hpp"
#include "util/blocking.hpp"
#include "util/saturating.hpp"

namespace tamber_worker::cache {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

const log::Target make_room_logger{"tamber_worker::cache::eviction"};

constexpr double kGibibyte = 1073741824.0;
constexpr std::uint64_t kMaxBytes = std::numeric_limits<std::uint64_t>::max();

std::uint64_t gib_to_bytes(double gib) {
    const double bytes = gib * kGibibyte;
    // Written as a negation so that NaN, for which every comparison is false, gives 0 as well.
    if (!(bytes > 0)) return 0;
    // The bound is 2^64: casting a double that large to 64 bits is undefined, so it is clamped
    // first.
    if (bytes >= 18446744073709551616.0) return kMaxBytes;
    return static_cast<std::uint64_t>(bytes);
}

double bytes_to_gib(std::uint64_t bytes) { return static_cast<double>(bytes) / kGibibyte; }

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// A limit of zero or below counts as not set, not as "keep nothing".
bool positive(const std::optional<double>& value) { return value && *value > 0; }

// What the first, blocking half of the step found.
struct RoomPlan {
    std::uint64_t deficit = 0;
    std::uint64_t total = 0;
    // The maximum stands for "no budget": no saturated sum exceeds it, so the budget test in
    // `evict_allowed` then passes at once.
    std::uint64_t budget_bytes = kMaxBytes;
    // Oldest first, each with its offer.
    std::vector<std::pair<HubModelEntry, EvictionCandidate>> candidates;
};

RoomPlan plan_room(const MakeRoomRequest& request, const node::CacheRoots& roots) {
    RoomPlan plan;
    const std::optional<double> floor = roots.free_space_floor_gb;
    const bool with_budget = positive(request.budget_gb);
    if (!with_budget && !positive(floor)) return plan;

    // The held hub, through its descriptor: the entries found, their markers
    // and the disk measured are those of the hub judged.
    const int hub = request.area->hub_fd();
    const std::vector<HubModelEntry> entries = list_held_hub_models(hub, hub_dir(request.root));
    for (const HubModelEntry& entry : entries) plan.total = util::saturating_add(plan.total, entry.size_bytes);
    const std::optional<std::uint64_t> free = filesystem_free_bytes_at(hub);

    const std::uint64_t wanted = util::saturating_add(request.needed_bytes, plan.total);
    if (with_budget) plan.deficit = saturating_sub(wanted, gib_to_bytes(*request.budget_gb));
    if (positive(floor) && free) {
        const std::uint64_t floor_need = util::saturating_add(request.needed_bytes, gib_to_bytes(*floor));
        // The larger shortfall, not the sum, since a freed byte counts towards both limits. With
        // 90 GiB cached, 20 needed and a budget of 100, the budget lacks 10; with a floor of 5 and
        // 12 free, the floor lacks 25 - 12 = 13, so the deficit is 13. If free space could not be
        // measured, only the budget counts.
        plan.deficit = std::max(plan.deficit, saturating_sub(floor_need, *free));
    }
    if (plan.deficit == 0) return plan;
    plan.budget_bytes = with_budget ? gib_to_bytes(*request.budget_gb) : kMaxBytes;

    std::vector<HubModelEntry> evictable =
        evictable_entries(hub, entries, roots.allow_unmanaged, request.in_use, std::nullopt,
                          request.own_repo_id ? std::optional<std::string_view>(*request.own_repo_id) : std::nullopt);
    std::ranges::stable_sort(evictable, {}, &HubModelEntry::modified);
    for (HubModelEntry& entry : evictable) {
        auto candidate = eviction_candidate_from_entry(entry, hub);
        if (!candidate) continue;
        plan.candidates.emplace_back(std::move(entry), std::move(*candidate));
    }
    return plan;
}

void evict_allowed(RoomPlan& plan, const MakeRoomRequest& request,
                   const std::vector<protocol::EvictionAllowedModel>& allowed, MakeRoomOutcome& outcome) {
    for (const protocol::EvictionAllowedModel& model : allowed) {
        // Tested before each removal against the shrinking total, so allowed models beyond what is
        // needed stay on disk.
        const bool fits = plan.budget_bytes >= util::saturating_add(request.needed_bytes, plan.total);
        if (fits && outcome.freed_bytes >= plan.deficit) break;
        const auto match = std::ranges::find_if(plan.candidates, [&model](const auto& candidate) {
            if (candidate.second.hf_repo != model.hf_repo) return false;
            // Advice without a revision takes the first remaining candidate of that repository,
            // which is the oldest.
            return !model.revision || candidate.second.revision == model.revision;
        });
        if (match == plan.candidates.end()) continue;
        // Copied out because the erase below invalidates `match`.
        const HubModelEntry entry = match->first;
        const std::string repo_id = match->second.hf_repo;
        // Dropped before the attempt, so a repeated answer cannot pick the same entry twice, and
        // one that could not be evicted is not retried.
        plan.candidates.erase(match);
        if (!evict_idle_model(cache::model_target_locks(), *request.area, entry, repo_id)) continue;
        plan.total = saturating_sub(plan.total, entry.size_bytes);
        outcome.freed_bytes = util::saturating_add(outcome.freed_bytes, entry.size_bytes);
        outcome.evicted.push_back(entry.name);
        make_room_logger.info("evicted to reclaim cache space",
                    {{"model", entry.name}, {"size_gb", bytes_to_gib(entry.size_bytes)}});
    }
}

}  // namespace

asio::awaitable<MakeRoomOutcome> make_room(const router::ModuleContext& context, MakeRoomRequest request) {
    MakeRoomOutcome outcome;
    // Listed, measured and evicted only through the hub the caller holds:
    // without it nothing is looked at by the root's name instead.
    if (!request.area) {
        make_room_logger.warn("no held cache hub to make room in — nothing evicted", {{"root", request.root.string()}});
        co_return outcome;
    }
    asio::thread_pool& blocking = context.blocking.get();
    const fs::path manifest_path = context.manifest_path;
    // The references stay valid because the captured locals live in the coroutine frame, which is
    // suspended until the pool is done.
    auto planning = [&manifest_path, &request] { return plan_room(request, load_cache_roots(manifest_path)); };
    RoomPlan plan = co_await util::run_blocking(blocking, planning);
    outcome.deficit_bytes = plan.deficit;
    if (plan.deficit == 0) co_return outcome;

    std::vector<EvictionCandidate> offers;
    offers.reserve(plan.candidates.size());
    // Copied rather than moved: `evict_allowed` still matches the answer against the plan's own
    // candidates.
    for (const auto& candidate : plan.candidates) offers.push_back(candidate.second);
    outcome.asked = true;
    auto asking = request_eviction_advice(context.outbound, context.node_id, request.root.string(),
                                          bytes_to_gib(plan.deficit), std::move(offers), request.advice_wait);
    const std::vector<protocol::EvictionAllowedModel> allowed = co_await std::move(asking);

    if (!allowed.empty()) {
        co_await util::run_blocking(blocking,
                                    [&plan, &request, &allowed, &outcome] { evict_allowed(plan, request, allowed, outcome); });
    }
    if (!outcome.evicted.empty()) {
        auto emitting = router::emit_models_event(context, "evicted");
        co_await std::move(emitting);
    }
    if (outcome.freed_bytes < plan.deficit) {
        make_room_logger.warn("cache still over its limit after eviction — no more evictable models, proceeding anyway",
                    {{"deficit_gb", bytes_to_gib(plan.deficit)}, {"freed_gb", bytes_to_gib(outcome.freed_bytes)}});
    }
    co_return outcome;
}

}  // namespace tamber_worker::cache
