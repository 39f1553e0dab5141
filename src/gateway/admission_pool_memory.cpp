// The admission pool's let-in memory kept in a file across restarts.
#include "gateway/admission_pool.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "node/trusted_file.hpp"
#include "util/log.hpp"

namespace tamber_worker::gateway {

namespace {

// Restoring sweeps away half-written temporaries, reads the file, parses it against the present
// time and puts the result in place under the pool's mutex; a failed read or parse is logged and
// leaves the memory as it was. Saving makes the text under that mutex but writes it without. Both
// record in saved_changes_ which change count the file holds, so an unchanged memory is not
// written again. The backing-off save wraps the plain one and spaces out attempts while they fail.
const log::Target pool_memory_logger{"tamber_worker::gateway::serve"};

// The temporary files a whole-file write of `target` makes beside it.
bool is_leftover_of(const std::filesystem::path& entry, const std::filesystem::path& target) {
    const std::string name = entry.filename().string();
    const std::string prefix = target.filename().string() + ".tmp.";
    // For a target `pool`, `pool.tmp.7` matches; the bare `pool.tmp.` does not.
    return name.starts_with(prefix) && name.size() > prefix.size();
}

void remove_leftovers(const std::filesystem::path& target, std::string_view listener) {
    std::error_code error;
    for (std::filesystem::directory_iterator entries(target.parent_path(), error), end; !error && entries != end;
         entries.increment(error)) {
        const auto& entry = entries->path();
        if (!is_leftover_of(entry, target)) continue;
        // Kept apart from `error`, which ends the loop: one file that cannot be removed does not
        // stop the sweep.
        std::error_code removing;
        std::filesystem::remove(entry, removing);
        if (removing) {
            pool_memory_logger.warn("could not remove a let-in memory left half written",
                                    {{"listener", listener}, {"path", entry.string()}, {"error", removing.message()}});
        }
    }
}

}  // namespace

void AdmissionPool::restore_memory(const std::filesystem::path& path, std::string_view listener) {
    // What a save cut short (a crash mid-write) left beside the file.
    remove_leftovers(path, listener);
    auto text = read_let_in_memory_file(path);
    if (!text) {
        pool_memory_logger.warn("could not read the let-in memory; starting without it",
                                {{"listener", listener}, {"path", path.string()}, {"error", text.error()}});
        return;
    }
    // Read without error but with nothing in it to restore, so no warning.
    if (!text->has_value()) return;
    const std::lock_guard lock(mutex_);
    auto restored = LetInMemory::from_text(**text, now());
    if (!restored) {
        pool_memory_logger.warn("invalid let-in memory; starting without it",
                                {{"listener", listener}, {"path", path.string()}, {"error", restored.error()}});
        return;
    }
    memory_ = std::move(*restored);
    saved_changes_ = memory_.changes();
}

std::expected<void, std::string> AdmissionPool::save_memory(const std::filesystem::path& path) {
    std::unique_lock lock(mutex_);
    // Taken under the same lock as the text, so the count describes exactly what is written.
    const std::uint64_t changes = memory_.changes();
    if (changes == saved_changes_) return {};
    const std::string text = memory_.to_text(now());
    lock.unlock();
    // Beneath its folder only when no other user can change it: it is read back as a trusted file.
    if (auto written = node::write_trusted_file(path, text, {.mode = 0600}); !written) {
        return std::unexpected(written.error().reason());
    }
    lock.lock();
    // Reached only after a successful write, so a failed one stays due. If the count went from 7
    // to 9 during the write, 7 is recorded and the next save writes again.
    saved_changes_ = std::max(saved_changes_, changes);
    return {};
}

void AdmissionPool::save_memory_or_back_off(const std::filesystem::path& path, std::string_view listener) {
    static constexpr WallClock::duration kFirstBackOff = std::chrono::minutes(1);
    static constexpr WallClock::duration kLongestBackOff = std::chrono::hours(1);
    // Held through the write as well: callers take turns, and the back-off fields change only
    // under it.
    const std::lock_guard saving(saving_);
    const auto at = now();
    if (save_failing_ && at < next_save_) return;
    if (auto saved = save_memory(path); !saved) {
        if (!save_failing_) {
            pool_memory_logger.warn("could not save the let-in memory; trying again less often",
                                    {{"listener", listener}, {"path", path.string()}, {"error", saved.error()}});
        }
        // Reads save_failing_ before it is set below: waits run 1, 2, 4, 8, 16, 32, then 60
        // minutes.
        save_back_off_ = save_failing_ ? std::min(2 * save_back_off_, kLongestBackOff) : kFirstBackOff;
        save_failing_ = true;
        next_save_ = at + save_back_off_;
        return;
    }
    if (save_failing_) {
        pool_memory_logger.info("let-in memory saved again", {{"listener", listener}, {"path", path.string()}});
    }
    save_failing_ = false;
}

}  // namespace tamber_worker::gateway
