/*
 * Keeps per-file transfer counters for one staging operation and turns them into activity records.
 * The reporting methods go through update(), which changes one file's entry and renders under the
 * mutex, then sends once the lock is gone. render_locked() recomputes the totals from the files
 * for each record; only the rate window and the last emission time carry over from one record to
 * the next. A set fixed_detail_ marks single-stream mode, in which received is held at or below
 * the total and no file rows are made.
 */
#include "transfer/staging_activity.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "router/module.hpp"
#include "transfer/activity_progress.hpp"
#include "transfer/weights_verification.hpp"
#include "util/saturating.hpp"

namespace tamber_worker::transfer {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;
using FileProgress = StagingActivity::FileProgress;

// Takes up to `bytes` back from the file's sources: "resumed" first, then the
// others in label order; sources left at 0 go.
void take_back(FileProgress& file, std::uint64_t bytes) {
    // Lowers the captured `bytes` as well, so each call leaves only the remainder for the next
    // source. With "resumed" at 100, another source at 50 and 120 to take, "resumed" falls to 0
    // and the other to 30.
    const auto drain = [&](auto entry) {
        const std::uint64_t taken = std::min(bytes, entry->second);
        entry->second -= taken;
        bytes -= taken;
    };
    if (const auto resumed = file.bytes_by_source.find(kResumedSourceLabel);
        resumed != file.bytes_by_source.end()) {
        drain(resumed);
    }
    // May meet "resumed" a second time, which is harmless: either it is already 0 or nothing is
    // left to take and the loop does not run.
    for (auto entry = file.bytes_by_source.begin(); entry != file.bytes_by_source.end() && bytes > 0; ++entry) {
        drain(entry);
    }
    // Erasing waits until the loop is over so that its iterators stay valid. An entry left at 0
    // would still be listed as a source in the next record.
    std::erase_if(file.bytes_by_source, [](const auto& entry) { return entry.second == 0; });
}

// The source that completed the file wins over the one now serving it, and that one over the
// largest contributor. Without any of them the row has no source.
std::optional<std::string> row_source(const FileProgress& file) {
    if (file.completing_source) return file.completing_source;
    if (file.current_source) return file.current_source;
    // On a tie max_element returns the first of the largest entries, so the label that sorts first
    // is taken.
    const auto largest = std::max_element(file.bytes_by_source.begin(), file.bytes_by_source.end(),
                                          [](const auto& a, const auto& b) { return a.second < b.second; });
    if (largest == file.bytes_by_source.end()) return std::nullopt;
    return largest->first;
}

protocol::ActivityFile file_row(const std::string& path, const FileProgress& file, std::string state) {
    return {path, file.size, file.received, row_source(file), std::move(state)};
}

}  // namespace

StagingActivity::StagingActivity(Settings settings, std::optional<std::string> fixed_detail, std::uint64_t total_bytes,
                                 std::uint64_t total_files, std::map<std::string, FileProgress, std::less<>> files)
    : settings_(std::move(settings)),
      fixed_detail_(std::move(fixed_detail)),
      total_bytes_(total_bytes),
      total_files_(total_files),
      files_(std::move(files)) {
    const SteadyTime now = settings_.clock();
    // The first unforced update sends at once.
    last_emit_ = now - std::chrono::seconds(2);
    // The rate window opens at construction, so a record rendered within the first quarter second
    // has no rate.
    window_start_ = now;
}

StagingActivity::Settings StagingActivity::settings_for(const router::ModuleContext& context, std::string name,
                                                        std::optional<std::string> operation_id,
                                                        std::shared_ptr<StageAdmission> stage) {
    Settings settings;
    settings.sender = context.outbound;
    settings.node_id = context.node_id;
    settings.name = std::move(name);
    settings.operation_id = std::move(operation_id);
    settings.stage = std::move(stage);
    return settings;
}

// Bytes on disk count as received from the start but never enter the rate window, so resuming does
// not inflate the speed. Paths need to be distinct: the progress map holds one entry per path,
// while both totals count every element of `files`.
std::shared_ptr<StagingActivity> StagingActivity::plan_mode(Settings settings,
                                                            const std::vector<ActivityFilePlan>& files) {
    std::map<std::string, FileProgress, std::less<>> progress;
    std::uint64_t total = 0;
    for (const ActivityFilePlan& planned : files) {
        FileProgress file;
        file.size = planned.size_bytes;
        file.received = planned.on_disk_bytes;
        // Indexing the map creates the entry, so the check keeps "resumed" out of the sources of a
        // file that starts from nothing.
        if (planned.on_disk_bytes > 0) file.bytes_by_source[std::string(kResumedSourceLabel)] = planned.on_disk_bytes;
        progress[planned.path] = std::move(file);
        total = util::saturating_add(total, planned.size_bytes);
    }
    return std::make_shared<StagingActivity>(std::move(settings), std::nullopt, total, files.size(),
                                             std::move(progress));
}

// Starts without a file entry; the first update creates it. The file count is 1 because the whole
// repository is a single stream.
std::shared_ptr<StagingActivity> StagingActivity::single_stream(Settings settings, std::uint64_t total_bytes) {
    return std::make_shared<StagingActivity>(std::move(settings), std::string(kCopyingFromSharedCacheDetail),
                                             total_bytes, 1, std::map<std::string, FileProgress, std::less<>>{});
}

// `change` runs with the mutex held, so it must not call a method that locks it again, such as
// render().
template <class Change>
void StagingActivity::update(std::string_view path, bool force, Change change) {
    std::optional<protocol::Activity> record;
    {
        const std::lock_guard lock(mutex_);
        auto found = files_.find(path);
        // A path that was not planned gets a fresh entry of size 0 instead of being rejected. In
        // single-stream mode this is how the one entry comes into being.
        if (found == files_.end()) found = files_.emplace(std::string(path), FileProgress{}).first;
        change(found->second);
        record = render_locked(force);
    }
    if (record) send(std::move(*record));
}

void StagingActivity::add_bytes(std::string_view path, std::string_view label, ProgressUpdate kind,
                                std::uint64_t bytes) {
    update(path, false, [&](FileProgress& file) {
        switch (kind) {
            case ProgressUpdate::Baseline:
                // A baseline is an absolute amount that replaces the earlier count, unlike the
                // increments below. The cap is the operation's total, not the file's own size.
                file.received = std::min(bytes, total_bytes_);
                file.bytes_by_source.clear();
                if (file.received > 0) file.bytes_by_source[std::string(kResumedSourceLabel)] = file.received;
                file.completing_source.reset();
                break;
            case ProgressUpdate::Received: {
                const std::uint64_t before = file.received;
                file.received = util::saturating_add(file.received, bytes);
                if (fixed_detail_) file.received = std::min(file.received, total_bytes_);
                // Only real growth is credited, which keeps the sum over the sources equal to
                // received. In single-stream mode with a total of 100 and 90 received, 30 more
                // bytes give received 100 and a credit of 10.
                const std::uint64_t grown = file.received > before ? file.received - before : 0;
                auto credited = file.bytes_by_source.find(label);
                if (credited == file.bytes_by_source.end()) {
                    credited = file.bytes_by_source.emplace(std::string(label), 0).first;
                }
                credited->second = util::saturating_add(credited->second, grown);
                // The window takes the full `bytes`, even those cut off by the cap above, because
                // the rate measures arriving traffic.
                window_bytes_ = util::saturating_add(window_bytes_, bytes);
                break;
            }
            case ProgressUpdate::Discarded: {
                // Clamped so that the unsigned subtraction cannot wrap; the same clamped amount
                // then leaves the sources, so both sides stay equal. The rate window is not
                // reduced, as those bytes did arrive.
                const std::uint64_t taken = std::min(bytes, file.received);
                file.received -= taken;
                take_back(file, taken);
                file.completing_source.reset();
                break;
            }
            case ProgressUpdate::Restart:
                // Size and current source survive a restart. An old completion number may stay
                // too, since it is read only while a completing source is set.
                file.received = 0;
                file.bytes_by_source.clear();
                file.completing_source.reset();
                file.verifying = false;
                break;
        }
    });
}

void StagingActivity::source_switched(std::string_view path, std::string_view label) {
    update(path, true, [&](FileProgress& file) {
        file.current_source = std::string(label);
        file.verifying = false;
    });
}

// Marks the check as running without making the file done; only source_chosen() does that.
void StagingActivity::file_finished(std::string_view path, bool force) {
    update(path, force, [](FileProgress& file) { file.verifying = true; });
}

void StagingActivity::file_hashing(std::string_view path) {
    update(path, false, [](FileProgress& file) { file.verifying = true; });
}

void StagingActivity::source_chosen(std::string_view path, std::string_view label) {
    update(path, true, [&](FileProgress& file) {
        // Single-stream mode fills the gap up to the total and credits it to `label`: with 70 of
        // 100 received, the label gains 30. Plan mode leaves the counts as they are.
        if (fixed_detail_ && file.received < total_bytes_) {
            auto& credited = file.bytes_by_source[std::string(label)];
            credited = util::saturating_add(credited, total_bytes_ - file.received);
            file.received = total_bytes_;
        }
        file.verifying = false;
        file.current_source = std::string(label);
        file.completing_source = std::string(label);
        // Numbers start at 1 and grow with each completion, which lets render_locked() put the
        // latest finished files first.
        file.completion_number = ++done_counter_;
    });
}

bool StagingActivity::operation_cancelled() const { return settings_.stage && settings_.stage->cancelled(); }

Admission StagingActivity::admit_transfer() {
    if (!settings_.stage) return {};
    // The qualifier is needed: the bare name would find this member function instead of the free
    // one.
    auto lease = transfer::admit_transfer(settings_.stage);
    if (!lease) return {Admission::Kind::Refused, {}, std::move(lease.error())};
    return {Admission::Kind::Admitted, TransferLease{std::make_shared<StageLease>(std::move(*lease))}, {}};
}

std::optional<protocol::Activity> StagingActivity::render(bool force) {
    const std::lock_guard lock(mutex_);
    return render_locked(force);
}

// The caller must hold mutex_. An unforced call within a second of the last record returns before
// it touches any state, so the window's bytes keep adding up for the next one.
std::optional<protocol::Activity> StagingActivity::render_locked(bool force) {
    const SteadyTime now = settings_.clock();
    if (!force && now - last_emit_ < std::chrono::seconds(1)) return std::nullopt;

    std::uint64_t transferred = 0;
    std::uint64_t done = 0;
    std::uint64_t verifying = 0;
    std::map<std::string, protocol::ActivitySource> tallies;
    const auto tally = [&tallies](const std::string& label) -> protocol::ActivitySource& {
        auto found = tallies.find(label);
        if (found == tallies.end()) found = tallies.emplace(label, protocol::ActivitySource{label, 0, 0}).first;
        return found->second;
    };
    for (const auto& [path, file] : files_) {
        transferred = util::saturating_add(transferred, file.received);
        if (file.completing_source) ++done;
        if (file.verifying) ++verifying;
        // Creates the tally even without bytes, so a source that has just taken over shows up at
        // once with 0.
        if (file.current_source) (void)tally(*file.current_source);
        for (const auto& [label, bytes] : file.bytes_by_source) {
            auto& source = tally(label);
            source.bytes = util::saturating_add(source.bytes, bytes);
        }
        // Bytes may be spread over several sources, but the file itself counts only for the one
        // that completed it.
        if (file.completing_source) ++tally(*file.completing_source).files;
    }

    std::optional<std::uint64_t> rate;
    const double window = std::chrono::duration<double>(now - window_start_).count();
    // Forced records move this time as well, so each one puts off the next unforced record by a
    // full second.
    last_emit_ = now;
    // A very short window would give a wild rate, so the record goes without one and the window
    // stays open. For example, 3,000,000 bytes in 1.5 s give 2,000,000 per second; a forced record
    // 0.1 s later has no rate, and its bytes count towards the next.
    if (window >= 0.25) {
        rate = util::saturating_from_double(static_cast<double>(window_bytes_) / window);
        window_start_ = now;
        window_bytes_ = 0;
    }

    protocol::Activity record;
    record.kind = "model";
    record.name = settings_.name;
    if (fixed_detail_) {
        record.detail = *fixed_detail_;
    } else if (verifying == 0) {
        record.detail = fmt::format("{}/{} files transferred", done, total_files_);
    } else {
        record.detail = fmt::format("{}/{} files transferred · verifying {}", done, total_files_, verifying);
    }
    record.total_bytes = total_bytes_;
    record.transferred_bytes = transferred;
    record.bytes_per_second = rate;
    record.sources.emplace();
    for (auto& [label, source] : tallies) record.sources->push_back(std::move(source));

    // Rows are filled in order of interest: unfinished files with bytes, finished ones from newest
    // to oldest, then untouched ones. With 10 under way and 50 finished, the 40 rows hold those 10
    // and the 30 latest finished, and no pending file.
    if (!fixed_detail_) {
        std::vector<protocol::ActivityFile> rows;
        // The map is ordered by path, bytewise.
        for (const auto& [path, file] : files_) {
            if (rows.size() >= kActivityFileRows) break;
            if (!file.completing_source && file.received > 0) {
                rows.push_back(file_row(path, file, file.verifying ? "verifying" : "transferring"));
            }
        }
        if (rows.size() < kActivityFileRows) {
            // The pointers refer to keys of files_, which stay valid because the lock is held and
            // nothing is inserted or erased here.
            std::vector<std::pair<std::uint64_t, const std::string*>> completed;
            for (const auto& [path, file] : files_) {
                if (file.completing_source) completed.emplace_back(file.completion_number.value_or(0), &path);
            }
            std::stable_sort(completed.begin(), completed.end(),
                             [](const auto& a, const auto& b) { return a.first > b.first; });
            for (const auto& [number, path] : completed) {
                if (rows.size() >= kActivityFileRows) break;
                rows.push_back(file_row(*path, files_.find(*path)->second, "done"));
            }
        }
        for (const auto& [path, file] : files_) {
            if (rows.size() >= kActivityFileRows) break;
            if (!file.completing_source && file.received == 0) rows.push_back(file_row(path, file, "pending"));
        }
        record.files = std::move(rows);
    }
    record.updated_at = protocol::unix_now_ms();
    return record;
}

// Reads only the constant settings, so it needs no lock.
void StagingActivity::send(protocol::Activity record) const {
    send_activity_event(settings_.sender, settings_.node_id, settings_.operation_id, std::move(record));
}

}  // namespace tamber_worker::transfer
