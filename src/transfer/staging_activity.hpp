// The picture of one staging operation that the controller sees as
// "worker:activity" records: how many of the files being fetched are done,
// the bytes that arrived in total and from which source (the shared origin,
// a peer, the upstream hub, bytes already on disk), the current rate, and up
// to 40 files with their state ("pending", "transferring", "verifying",
// "done").
//
// The per-file fetch, the downloads, the origin reads and the hashing jobs of
// one operation all update the same `StagingActivity` from their own threads.
// Every update changes the state under one lock and renders a record under
// it when one is due (at most one a second, unless the update forces one);
// the record is sent after the lock is released, without waiting: a full
// queue drops it.
//
// Two modes: plan mode (one row per planned file still missing) and
// single-stream mode (a whole repository copied as one stream, with a fixed
// detail and no file rows).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/telemetry.hpp"
#include "router/outbound_queue.hpp"
#include "transfer/context.hpp"
// The one-shot phase records (report_staging_progress, clear_staging_progress).
#include "transfer/staging_phase.hpp"

namespace tamber_worker::router {
struct ModuleContext;
}

namespace tamber_worker::transfer {

class StageAdmission;

// Source labels with a fixed meaning.
inline constexpr std::string_view kSharedSourceLabel = "shared";
inline constexpr std::string_view kResumedSourceLabel = "resumed";
// The detail of a single-stream activity.
inline constexpr std::string_view kCopyingFromSharedCacheDetail = "copying from shared cache";
// At most this many rows go into a record's "files".
inline constexpr std::size_t kActivityFileRows = 40;

// One file of a plan-mode activity.
struct ActivityFilePlan {
    std::string path;
    std::uint64_t size_bytes = 0;
    // Bytes of the file already on disk (credited to "resumed" when above 0).
    std::uint64_t on_disk_bytes = 0;
};

class StagingActivity final : public TransferActivity {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // What both modes are built from.
    struct Settings {
        router::OutboundSender sender;
        std::string node_id;
        // The repository id being staged.
        std::string name;
        // The controller's staging operation id; records carry it when set.
        std::optional<std::string> operation_id;
        // The operation's admission gate and cancellation flag; none when the
        // activity belongs to no stage operation.
        std::shared_ptr<StageAdmission> stage;
        Clock clock = [] { return std::chrono::steady_clock::now(); };
    };

    // Settings from a session's context (its queue and node id).
    [[nodiscard]] static Settings settings_for(const router::ModuleContext& context, std::string name,
                                               std::optional<std::string> operation_id,
                                               std::shared_ptr<StageAdmission> stage);

    // Plan mode: total files = the number of files, total bytes = the sum of their sizes.
    [[nodiscard]] static std::shared_ptr<StagingActivity> plan_mode(Settings settings,
                                                                    const std::vector<ActivityFilePlan>& files);
    // Single-stream mode for a whole repository of `total_bytes`; the stream
    // reports on the file with the empty path.
    [[nodiscard]] static std::shared_ptr<StagingActivity> single_stream(Settings settings, std::uint64_t total_bytes);

    // Byte updates (throttled).
    void add_bytes(std::string_view path, std::string_view label, ProgressUpdate kind, std::uint64_t bytes) override;
    // The file is now served by `label` (forced).
    void source_switched(std::string_view path, std::string_view label) override;
    // The file's transfer is over and its check follows (forced when `force`).
    void file_finished(std::string_view path, bool force) override;
    // The file is being hashed (throttled).
    void file_hashing(std::string_view path) override;
    // The file is verified and done, delivered by `label` (forced).
    void source_chosen(std::string_view path, std::string_view label) override;

    [[nodiscard]] bool operation_cancelled() const override;
    [[nodiscard]] Admission admit_transfer() override;

    // The record as an update would render it now; none when unforced and
    // less than a second passed since the last one. Counts as an emission.
    [[nodiscard]] std::optional<protocol::Activity> render(bool force);
    // Puts the record on the session's queue without waiting.
    void send(protocol::Activity record) const;

    [[nodiscard]] std::uint64_t total_bytes() const { return total_bytes_; }
    [[nodiscard]] std::uint64_t total_files() const { return total_files_; }

    struct FileProgress {
        std::optional<std::uint64_t> completion_number;
        std::optional<std::string> current_source;
        std::optional<std::string> completing_source;
        std::map<std::string, std::uint64_t, std::less<>> bytes_by_source;
        std::uint64_t received = 0;
        std::uint64_t size = 0;
        bool verifying = false;
    };

    StagingActivity(Settings settings, std::optional<std::string> fixed_detail, std::uint64_t total_bytes,
                    std::uint64_t total_files, std::map<std::string, FileProgress, std::less<>> files);

private:
    template <class Change>
    void update(std::string_view path, bool force, Change change);
    [[nodiscard]] std::optional<protocol::Activity> render_locked(bool force);

    const Settings settings_;
    const std::optional<std::string> fixed_detail_;
    const std::uint64_t total_bytes_;
    const std::uint64_t total_files_;

    std::mutex mutex_;
    std::map<std::string, FileProgress, std::less<>> files_;
    std::uint64_t window_bytes_ = 0;
    std::uint64_t done_counter_ = 0;
    std::chrono::steady_clock::time_point last_emit_;
    std::chrono::steady_clock::time_point window_start_;
};

}  // namespace tamber_worker::transfer
