// cmd:evict_stale: the operator's sweep of what nobody used for a while. The
// model sweep removes, from the primary cache, only models the controller
// allows in its eviction advice; the image sweep removes engine images that no
// container uses and that nobody asked for since the cutoff.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "cache/eviction.hpp"
#include "cache/hub_layout.hpp"
#include "cache/primary_cache.hpp"
#include "cache/repository.hpp"
#include "cache/staging_area.hpp"
#include "util/log.hpp"
#include "docker/engine_api.hpp"
#include "docker/images_event.hpp"
#include "node/engine_runtime.hpp"
#include "router/events.hpp"
#include "staging/cache_support.hpp"
#include "staging/helpers.hpp"
#include "staging/module.hpp"
#include "transfer/image_aliases.hpp"
#include "util/blocking.hpp"
#include "util/saturating.hpp"

// GCC 12 misreads the coroutine frame's own operator new/delete pair as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::staging {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using router::CommandError;
using router::CommandResult;

static const log::Target cache_eviction_logger{"tamber_worker::staging::eviction"};

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;

struct SweepTally {
    std::uint64_t removed = 0;
    std::uint64_t freed_bytes = 0;

    void add(std::uint64_t bytes) {
        ++removed;
        freed_bytes = util::saturating_add(freed_bytes, bytes);
    }
};

// A day count of the payload: a non-negative JSON integer, else 0. A count
// beyond the 32-bit range stands for the longest period, never for a short
// one its low bits would name.
std::uint32_t stale_day_count(const json::Value& payload, std::string_view key) {
    if (!payload.is_object()) return 0;
    const auto member = payload.find(std::string(key));
    if (member == payload.end()) return 0;
    if (member->is_number_unsigned()) {
        const auto days = member->get<std::uint64_t>();
        return days > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                : static_cast<std::uint32_t>(days);
    }
    if (member->is_number_integer() && member->get<std::int64_t>() >= 0) {
        return static_cast<std::uint32_t>(std::min<std::int64_t>(member->get<std::int64_t>(),
                                                                  std::numeric_limits<std::uint32_t>::max()));
    }
    return 0;
}

// Whole seconds now minus the days, in signed 64 bits (no day count of 32
// bits can overflow it).
std::int64_t stale_cutoff(std::uint32_t days) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return std::max<std::int64_t>(now, 0) - static_cast<std::int64_t>(days) * kSecondsPerDay;
}

// ---------------------------------------------------------------------------
// Models

struct ModelSweepPlan {
    std::string disk_id;
    // The primary cache as judged when the sweep began: the entries are
    // listed, offered and removed through its hub, never by the root's name.
    std::shared_ptr<const cache::PrimaryCache> primary;
    // Oldest first.
    std::vector<cache::HubModelEntry> candidates;
    std::vector<cache::EvictionCandidate> offered;
    std::uint64_t total_bytes = 0;
};

std::expected<ModelSweepPlan, std::string> plan_model_sweep(const fs::path& manifest_path,
                                                            const std::vector<std::string>& references,
                                                            std::int64_t cutoff) {
    const node::CacheRoots roots = load_cache_roots(manifest_path);
    auto primary = cache::open_primary_cache(roots, cache::PrimaryMissing::Empty);
    if (!primary) return std::unexpected(std::move(primary.error()));
    ModelSweepPlan plan{.disk_id = roots.primary.host_path,
                        .primary = std::make_shared<const cache::PrimaryCache>(std::move(*primary))};
    // Nothing is cached without a hub.
    if (!plan.primary->hub) return plan;
    // Listed, judged and read beneath the hub held, never by its name again.
    const int hub = plan.primary->hub_fd();
    const auto entries = cache::list_held_hub_models(hub, plan.primary->hub_path());
    plan.candidates = cache::evictable_entries(hub, entries, roots.allow_unmanaged, references, cutoff);
    std::ranges::stable_sort(plan.candidates, {}, &cache::HubModelEntry::modified);
    for (const auto& entry : plan.candidates) {
        plan.total_bytes = util::saturating_add(plan.total_bytes, entry.size_bytes);
        if (auto offered = cache::eviction_candidate_from_entry(entry, hub)) {
            plan.offered.push_back(std::move(*offered));
        }
    }
    return plan;
}

bool same_repo_ignoring_case(std::string_view first, std::string_view second) {
    return std::ranges::equal(first, second, [](char a, char b) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(a) == lower(b);
    });
}

// The revision of the hub entry, read through the held hub.
std::optional<std::string> held_revision(const cache::PrimaryCache& primary, const cache::HubModelEntry& entry) {
    auto repository = cache::Repository::open(primary.hub_fd(), entry.name, primary.hub_path());
    if (!repository || !*repository) return std::nullopt;
    return (*repository)->revision();
}

// Blocking. Removes the candidates the advice allows, each at most once. The
// advice took a while: each model is checked again, under its target permit,
// for having become busy or used since the cutoff. Everything goes through
// the hub judged when the sweep began.
SweepTally evict_allowed(cache::ModelTargetLocks& locks, const cache::PrimaryCache& primary,
                         std::vector<cache::HubModelEntry> candidates,
                         const std::vector<protocol::EvictionAllowedModel>& allowed, std::uint32_t days,
                         std::int64_t cutoff) {
    SweepTally tally;
    // The root's area comes with the hub held: without it nothing is removed.
    if (!primary.area) return tally;
    const cache::StagingArea& area = *primary.area;
    for (const auto& permit : allowed) {
        const auto match = std::ranges::find_if(candidates, [&](const cache::HubModelEntry& entry) {
            const auto repo_id = cache::repo_id_from_dir_name(entry.name);
            if (!repo_id || !same_repo_ignoring_case(*repo_id, permit.hf_repo)) return false;
            return !permit.revision || held_revision(primary, entry) == permit.revision;
        });
        if (match == candidates.end()) continue;
        const cache::HubModelEntry entry = *match;
        candidates.erase(match);
        const auto repo_id = cache::repo_id_from_dir_name(entry.name);
        if (!cache::evict_idle_model(locks, area, entry, *repo_id, cutoff)) continue;
        tally.add(entry.size_bytes);
        cache_eviction_logger.info("evicted an unused model", {{"model", entry.name}, {"days", days}});
    }
    return tally;
}

asio::awaitable<std::expected<SweepTally, CommandError>> sweep_models(const router::ModuleContext& context,
                                                                      cache::ModelTargetLocks& locks, std::uint32_t days,
                                                                      std::chrono::steady_clock::duration advice_wait) {
    auto references = co_await in_use_model_references();
    if (!references) co_return std::unexpected(std::move(references.error()));
    const std::int64_t cutoff = stale_cutoff(days);
    auto plan_job = [manifest = context.manifest_path, references = std::move(*references), cutoff] {
        return plan_model_sweep(manifest, references, cutoff);
    };
    auto planned = co_await util::run_blocking(context.blocking.get(), std::move(plan_job));
    if (!planned) co_return std::unexpected(CommandError::message(std::move(planned.error())));
    ModelSweepPlan plan = std::move(*planned);
    if (plan.candidates.empty()) co_return SweepTally{};

    const double needed_gb = static_cast<double>(plan.total_bytes) / 1073741824.0;
    const auto allowed = co_await cache::request_eviction_advice(context.outbound, plan.disk_id, plan.disk_id,
                                                                 needed_gb, std::move(plan.offered), advice_wait);
    auto evict_job = [&locks, primary = plan.primary, candidates = std::move(plan.candidates), allowed, days, cutoff] {
        return evict_allowed(locks, *primary, candidates, allowed, days, cutoff);
    };
    const SweepTally tally = co_await util::run_blocking(context.blocking.get(), std::move(evict_job));
    if (tally.removed > 0) co_await router::emit_models_event(context, "evicted");
    co_return tally;
}

// ---------------------------------------------------------------------------
// Images

struct SweptImage {
    std::string id;
    std::vector<std::string> tags;
    std::int64_t containers = 0;
    std::int64_t created = 0;
    std::int64_t size = 0;
};

std::int64_t integer_member(const json::Value& object, const char* key) {
    const auto member = object.find(key);
    if (member == object.end() || !member->is_number_integer()) return 0;
    return member->get<std::int64_t>();
}

std::string text_member(const json::Value& object, const char* key) {
    const auto member = object.find(key);
    if (member == object.end() || !member->is_string()) return {};
    return member->get<std::string>();
}

// The local images with their tags, container counts, creation times and sizes.
asio::awaitable<std::expected<std::vector<SweptImage>, std::string>> sweep_list_images(
    const docker::DockerClient& client) {
    auto reply = co_await client.request("GET", "/images/json");
    if (!reply) co_return std::unexpected(reply.error().text());
    auto listing = json::parse(reply->body);
    if (!listing || !listing->is_array()) co_return std::unexpected("the image listing is not a JSON array");
    std::vector<SweptImage> images;
    for (const json::Value& item : *listing) {
        if (!item.is_object()) continue;
        SweptImage image{.id = text_member(item, "Id"),
                         .containers = integer_member(item, "Containers"),
                         .created = integer_member(item, "Created"),
                         .size = integer_member(item, "Size")};
        if (const auto tags = item.find("RepoTags"); tags != item.end() && tags->is_array()) {
            for (const json::Value& tag : *tags) {
                if (tag.is_string()) image.tags.push_back(tag.get<std::string>());
            }
        }
        images.push_back(std::move(image));
    }
    co_return images;
}

// The ids of the images some container (running or not) was created from.
// The image listing's own container count is often not computed (-1), so
// the containers are asked.
asio::awaitable<std::expected<std::set<std::string>, std::string>> images_used_by_containers(
    const docker::DockerClient& client) {
    auto reply = co_await client.request("GET", "/containers/json?all=true");
    if (!reply) co_return std::unexpected(reply.error().text());
    auto listing = json::parse(reply->body);
    if (!listing || !listing->is_array()) co_return std::unexpected("the container listing is not a JSON array");
    std::set<std::string> used;
    for (const json::Value& item : *listing) {
        if (item.is_object()) used.insert(text_member(item, "ImageID"));
    }
    co_return used;
}

bool is_dangling_image_tag(std::string_view tag) { return tag == "<none>:<none>"; }

// The modification time of the image's use marker in whole seconds, when it can be read.
std::optional<std::int64_t> marker_time(const fs::path& marker) {
    struct stat info {};
    if (::stat(marker.c_str(), &info) != 0) return std::nullopt;
    return static_cast<std::int64_t>(info.st_mtim.tv_sec);
}

asio::awaitable<std::expected<SweepTally, CommandError>> sweep_images(const router::ModuleContext& context,
                                                                      std::uint32_t days) {
    SweepTally tally;
    if (node::engine_runtime_name() == "process") co_return tally;
    auto client = docker::connect_docker();
    if (!client) co_return std::unexpected(std::move(client.error()));
    auto images = co_await sweep_list_images(*client);
    std::expected<std::set<std::string>, std::string> used = std::set<std::string>{};
    if (images) used = co_await images_used_by_containers(*client);
    if (!images || !used) {
        cache_eviction_logger.warn("cannot list images for the age sweep", {{"error", images ? used.error() : images.error()}});
        co_return tally;
    }

    const std::int64_t cutoff = stale_cutoff(days);
    for (const SweptImage& image : *images) {
        if (image.containers > 0 || used->contains(image.id)) continue;
        const auto reference = std::ranges::find_if(image.tags, [](const std::string& tag) {
            return !is_dangling_image_tag(tag);
        });
        if (reference == image.tags.end()) continue;
        const fs::path marker = transfer::image_use_marker_path(context.runtime_dir, *reference);
        const std::optional<std::int64_t> marked = marker_time(marker);
        if (marked.value_or(image.created) > cutoff) continue;

        const std::string target = "/images/" + *reference;
        auto removing = client->request("DELETE", target);
        auto removed = co_await std::move(removing);
        if (!removed) {
            cache_eviction_logger.warn("could not remove image", {{"image", *reference}, {"error", removed.error().text()}});
            continue;
        }
        tally.add(image.size > 0 ? static_cast<std::uint64_t>(image.size) : 0);
        (void)::unlink(marker.c_str());
        cache_eviction_logger.info("removed an unused engine image",
                    {{"image", *reference}, {"days", days}, {"by_marker", marked.has_value()}});
    }
    if (tally.removed > 0) co_await docker::send_images_event(context);
    co_return tally;
}

}  // namespace

asio::awaitable<CommandResult> StagingModule::evict_stale(json::Value payload, const router::ModuleContext& context) {
    const std::uint32_t model_days = stale_day_count(payload, "modelsOlderThanDays");
    const std::uint32_t image_days = stale_day_count(payload, "imagesOlderThanDays");

    SweepTally total;
    if (model_days != 0) {
        auto models = co_await sweep_models(context, locks_, model_days, options_.eviction_advice_wait);
        if (!models) co_return std::unexpected(std::move(models.error()));
        total = *models;
    }
    if (image_days != 0) {
        auto images = co_await sweep_images(context, image_days);
        if (!images) co_return std::unexpected(std::move(images.error()));
        total.removed += images->removed;
        total.freed_bytes = util::saturating_add(total.freed_bytes, images->freed_bytes);
    }
    if (total.removed > 0) co_await republish_cache_status(context);
    json::Value reply = json::Value::object();
    reply["removed"] = total.removed;
    reply["freedBytes"] = total.freed_bytes;
    co_return reply;
}

}  // namespace tamber_worker::staging
