/*
 * Holds error reports in one mutex-guarded queue until they are taken, and counts lost occurrences
 * in a separate atomic. Filing, taking and giving back each try the lock once and never wait for
 * it. A filed report merges with an equal stored one or joins the end of the queue. Taking empties
 * the queue and resets the count, and reports given back are merged by the same rule as new ones.
 */
#include "core/error_reports.hpp"

#include <array>
#include <atomic>
#include <deque>
#include <limits>
#include <mutex>

namespace tamber_worker::core {

namespace {

// Indexed by the value of ErrorTag, so the order here must follow the enum's.
constexpr std::array<std::string_view, 12> kTagTexts{
    "unhandled",     "gpu.unknown_model", "gpu.nvml",       "hardware.rgb",   "hardware.host",  "docker",
    "engine.launch", "bench.artifact",    "model.transfer", "storage.origin", "storage.disk",  "worker.link",
};

struct Registry {
    std::mutex mutex;
    std::deque<ErrorReport> reports;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

// Kept outside the mutex, because it has to be raised exactly when the lock could not be had.
std::atomic<std::uint32_t> dropped_counter{0};

// The sum is formed in 64 bits, so 4294967295 + 1 stays at 4294967295 instead of wrapping to 0.
std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b) {
    const std::uint64_t sum = static_cast<std::uint64_t>(a) + b;
    return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                           : static_cast<std::uint32_t>(sum);
}

void add_dropped(std::uint64_t count) {
    std::uint32_t current = dropped_counter.load(std::memory_order_relaxed);
    // A failed exchange loads the newest value into `current`, so the next round adds to that and
    // no concurrent count is lost.
    while (!dropped_counter.compare_exchange_weak(current, saturating_add(current, count), std::memory_order_relaxed)) {
    }
}

bool same_report(const ErrorReport& a, const ErrorReport& b) {
    return a.tag == b.tag && a.name == b.name && a.message == b.message;
}

// Adds `report` under the lock: merges with an equal one, else appends,
// evicting the oldest when full.
void store_locked(std::deque<ErrorReport>& reports, ErrorReport report) {
    for (ErrorReport& stored : reports) {
        if (same_report(stored, report)) {
            stored.occurrences = saturating_add(stored.occurrences, report.occurrences);
            return;
        }
    }
    if (reports.size() >= kMaxStoredErrorReports) {
        // The evicted report counts with all its occurrences: one seen 5 times adds 5, not 1.
        add_dropped(reports.front().occurrences);
        reports.pop_front();
    }
    reports.push_back(std::move(report));
}

}  // namespace

std::string_view error_tag_text(ErrorTag tag) {
    const auto index = static_cast<std::size_t>(tag);
    return index < kTagTexts.size() ? kTagTexts[index] : kTagTexts[0];
}

std::string cut_utf8(std::string text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // `text[end]` is the first byte cut away. For "aé" (3 bytes) and a limit of 2 it is the second
    // byte of "é", so `end` steps back to 1 and "a" remains.
    std::size_t end = limit;
    // Step back over continuation bytes so the cut falls on a character boundary.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text;
}

bool record_error_report(ErrorTag tag, std::string name, std::string message, std::vector<std::string> frames,
                         std::optional<nlohmann::ordered_json> context) {
    ErrorReport report{tag, cut_utf8(std::move(name), 200), cut_utf8(std::move(message), 4000), {}, {}, 1};
    Registry& shared = registry();
    std::unique_lock lock(shared.mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        add_dropped(1);
        return false;
    }
    // A repeat is settled before the frames are cut; the stored report keeps its own frames and
    // context, and the new ones are discarded.
    for (ErrorReport& stored : shared.reports) {
        if (same_report(stored, report)) {
            stored.occurrences = saturating_add(stored.occurrences, 1);
            return true;
        }
    }
    if (frames.size() > 8) frames.resize(8);
    for (std::string& frame : frames) frame = cut_utf8(std::move(frame), 400);
    report.frames = std::move(frames);
    report.context = std::move(context);
    store_locked(shared.reports, std::move(report));
    return true;
}

std::optional<TakenErrorReports> take_error_reports() {
    Registry& shared = registry();
    std::unique_lock lock(shared.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    TakenErrorReports taken;
    // A drop count only travels with a report: with none stored it stays.
    if (shared.reports.empty()) return taken;
    taken.reports.assign(std::make_move_iterator(shared.reports.begin()), std::make_move_iterator(shared.reports.end()));
    shared.reports.clear();
    taken.dropped = dropped_counter.exchange(0, std::memory_order_relaxed);
    return taken;
}

void requeue_error_reports(std::vector<ErrorReport> reports, std::uint32_t dropped) {
    // Counted before the lock is tried, so the earlier drops are kept even when the reports
    // themselves cannot be put back.
    add_dropped(dropped);
    Registry& shared = registry();
    std::unique_lock lock(shared.mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        std::uint64_t lost = 0;
        for (const ErrorReport& report : reports) lost += report.occurrences;
        add_dropped(lost);
        return;
    }
    for (ErrorReport& report : reports) store_locked(shared.reports, std::move(report));
}

}  // namespace tamber_worker::core
