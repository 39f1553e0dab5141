// The self-update marker: whether the executable a self-update installed is
// still on probation ("fresh"), trusted ("stable"), or was replaced by its
// backup again ("rolled_back"). The update command writes it, the crash-loop
// guard and the probation watchdog read and rewrite it; nobody locks it, the
// last whole-file save wins.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/io_error.hpp"
#include "util/json_record.hpp"

namespace tamber_worker::selfupdate {

inline constexpr std::string_view kUpdateMarkerFresh = "fresh";
inline constexpr std::string_view kUpdateMarkerStable = "stable";
inline constexpr std::string_view kUpdateMarkerRolledBack = "rolled_back";
// A crash loop was detected but the backup could not be put back: the update is
// no longer counted, and nothing claims that the previous executable returned.
inline constexpr std::string_view kUpdateMarkerRollbackFailed = "rollback_failed";

struct UpdateMarker {
    // Kept as text: a state this build does not know is left alone, never refused.
    std::string state;
    std::optional<std::string> version;
    // Identifies the update; the probation watchdog acts only while it is unchanged.
    std::uint64_t updated_at_ms = 0;
    // Start times while the update is fresh.
    std::vector<std::uint64_t> boots;
    bool rolled_back = false;
    std::optional<std::string> rollback_reason;

    bool operator==(const UpdateMarker&) const = default;
};

// "/var/lib/tamber".
[[nodiscard]] std::filesystem::path default_state_dir();
// `state_dir` joined with "tamber-update.json".
[[nodiscard]] std::filesystem::path update_marker_path(const std::filesystem::path& state_dir);

// The marker at `path`; none when the file cannot be read or does not parse
// (a damaged marker must not hold up a start).
[[nodiscard]] std::optional<UpdateMarker> load_update_marker(const std::filesystem::path& path);

// Writes the marker whole (pretty JSON, mode 0600), creating the directory.
// "update marker has no parent" when the path has none.
[[nodiscard]] std::expected<void, core::IoError> save_update_marker(const std::filesystem::path& path,
                                                              const UpdateMarker& marker);

// The running executable ("/proc/self/exe") without a trailing " (deleted)",
// which the kernel adds once the file was replaced while running.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> current_exe_path();
// `link_target` as read from "/proc/self/exe", without that suffix.
[[nodiscard]] std::filesystem::path strip_deleted_suffix(std::string link_target);

// The backup beside an executable: its extension replaced by "bak", or ".bak"
// appended to a name without one.
[[nodiscard]] std::filesystem::path exe_backup_path(const std::filesystem::path& executable);

// Why a backup was not put back.
struct RestoreFailure {
    // Nothing to put back: the judged folder holds no backup (or the
    // executable's folder itself is gone). False when the folder was refused
    // or could not be read, as then nobody looked beneath it.
    bool missing = false;
    // "rollback backup {} is missing", "cannot restore rollback backup beside
    // {}: {why and the fix}", "restore rollback backup: {}".
    std::string text;
};

// Renames the backup over the executable (no copy: the backup is gone after a
// restore), beneath the executable's folder as opened and judged from `/`: a
// folder another user can change, or one on the path to it, is refused.
[[nodiscard]] std::expected<void, RestoreFailure> restore_exe_backup(const std::filesystem::path& executable);

// Probation length: an update that ran this long is declared stable.
inline constexpr std::chrono::seconds kUpdateProbation{120};

// The end of probation: when the marker at `path` is still "fresh" with
// `updated_at_ms`, it becomes "stable" with no boots. Anything else (another
// update, a rollback, no marker) is left as it is. Logs a failed save.
void finish_probation(const std::filesystem::path& path, std::uint64_t updated_at_ms);

// Sleeps the probation, then `finish_probation` on the pool for blocking jobs.
boost::asio::awaitable<void> probation_watchdog(std::filesystem::path path, std::uint64_t updated_at_ms,
                                                boost::asio::thread_pool& blocking);

}  // namespace tamber_worker::selfupdate

namespace tamber_worker::json {

template <>
struct Codec<selfupdate::UpdateMarker> : RecordCodec<selfupdate::UpdateMarker> {
    static constexpr std::string_view name = "struct UpdateMarker";
    static constexpr auto fields = std::tuple{
        required("state", &selfupdate::UpdateMarker::state),
        optional("version", &selfupdate::UpdateMarker::version),
        required("updated_at_ms", &selfupdate::UpdateMarker::updated_at_ms),
        defaulted("boots", &selfupdate::UpdateMarker::boots),
        defaulted("rolled_back", &selfupdate::UpdateMarker::rolled_back),
        optional("rollback_reason", &selfupdate::UpdateMarker::rollback_reason),
    };
    static constexpr RecordPolicy policy{.array = ArrayForm::Refuse};
};

}  // namespace tamber_worker::json
