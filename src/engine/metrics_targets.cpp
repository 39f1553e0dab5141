/*
 * Keeps two mutex-guarded maps keyed by workload id, one of scrape targets and one of the latest
 * samples, and picks the metrics profile for an engine image from a fixed table. Each map
 * operation takes its own object's lock, and reads hand out copies, so callers work on a snapshot
 * without holding a mutex. The process-wide instances are function-local statics, and removing a
 * workload's metrics goes through both of them.
 */
#include "engine/metrics_targets.hpp"

#include <array>

#include "util/ascii.hpp"

namespace tamber_worker::engine {

namespace {

struct KnownEngineVersion {
    std::string_view engine;
    std::string_view tag;
    EngineMetricsProfile profile;
};

// A profile needs both columns to match one row, so a known tag under another engine's name finds
// nothing.
constexpr std::array<KnownEngineVersion, 4> kKnownEngineVersions = {{
    {"vllm", "v0.26.0", EngineMetricsProfile::VllmV0_26_0},
    {"vllm", "v0.8.5", EngineMetricsProfile::VllmV0_8_5},
    {"sglang", "v0.5.17-cu129", EngineMetricsProfile::SglangV0_5_17Cu129},
    {"sglang", "v0.4.5-cu124", EngineMetricsProfile::SglangV0_4_5Cu124},
}};

// The tag of an image reference: after the last ":" that follows the last
// "/" (a ":" before it belongs to a registry's host and port), digest cut off.
std::optional<std::string_view> image_tag(std::string_view reference) {
    // The digest goes first because it holds a colon of its own ("sha256:..."), which the search
    // from the end would otherwise take for the tag's.
    if (const auto at = reference.find('@'); at != std::string_view::npos) reference = reference.substr(0, at);
    const auto colon = reference.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto slash = reference.rfind('/');
    // In "host:5000/vllm" the colon at 4 lies before the slash at 9, so there is no tag;
    // "host:5000/vllm:v0.8.5" gives "v0.8.5".
    if (slash != std::string_view::npos && colon < slash) return std::nullopt;
    return reference.substr(colon + 1);
}

}  // namespace

std::optional<EngineMetricsProfile> engine_metrics_profile(std::string_view engine_name,
                                                           std::string_view image_reference) {
    const std::optional<std::string_view> tag = image_tag(image_reference);
    if (!tag) return std::nullopt;
    for (const KnownEngineVersion& known : kKnownEngineVersions) {
        if (util::equal_ignoring_ascii_case(known.engine, engine_name) && known.tag == *tag) return known.profile;
    }
    return std::nullopt;
}

void EngineMetricsTargets::insert(EngineMetricsTarget target) {
    const std::lock_guard lock(mutex_);
    // The id is copied out before the target is moved, so that both the key and the stored target
    // keep it.
    std::string key = target.workload_id;
    targets_.insert_or_assign(std::move(key), std::move(target));
}

void EngineMetricsTargets::remove(std::string_view workload_id) {
    const std::lock_guard lock(mutex_);
    // The map's comparator takes only std::string, hence the temporary key. An unknown id changes
    // nothing.
    if (const auto found = targets_.find(std::string(workload_id)); found != targets_.end()) targets_.erase(found);
}

void EngineMetricsTargets::replace_all(EngineMetricsTargetMap targets) {
    const std::lock_guard lock(mutex_);
    targets_ = std::move(targets);
}

EngineMetricsTargetMap EngineMetricsTargets::targets() const {
    const std::lock_guard lock(mutex_);
    return targets_;
}

void EngineMetricsRecords::put(std::string workload_id, EngineMetricsRecord record) {
    const std::lock_guard lock(mutex_);
    records_.insert_or_assign(std::move(workload_id), std::move(record));
}

void EngineMetricsRecords::remove(std::string_view workload_id) {
    const std::lock_guard lock(mutex_);
    if (const auto found = records_.find(std::string(workload_id)); found != records_.end()) records_.erase(found);
}

void EngineMetricsRecords::retain_only(const std::set<std::string, std::less<>>& workload_ids) {
    const std::lock_guard lock(mutex_);
    // An empty set drops every record.
    std::erase_if(records_, [&](const auto& entry) { return !workload_ids.contains(entry.first); });
}

void EngineMetricsRecords::replace_all(std::map<std::string, EngineMetricsRecord> records) {
    const std::lock_guard lock(mutex_);
    records_ = std::move(records);
}

std::map<std::string, EngineMetricsRecord> EngineMetricsRecords::records() const {
    const std::lock_guard lock(mutex_);
    return records_;
}

std::vector<EngineMetricsRecord> EngineMetricsRecords::samples() const {
    const std::lock_guard lock(mutex_);
    std::vector<EngineMetricsRecord> samples;
    samples.reserve(records_.size());
    for (const auto& [workload_id, record] : records_) samples.push_back(record);
    return samples;
}

EngineMetricsTargets& process_engine_metrics_targets() {
    // The language makes this first-use initialisation safe when several threads arrive at once.
    static EngineMetricsTargets targets;
    return targets;
}

EngineMetricsRecords& process_engine_metrics_records() {
    static EngineMetricsRecords records;
    return records;
}

void remove_engine_metrics(std::string_view workload_id) {
    // Each call releases its lock before the next begins, so the two mutexes are not held together
    // here.
    process_engine_metrics_targets().remove(workload_id);
    process_engine_metrics_records().remove(workload_id);
}

}  // namespace tamber_worker::engine
