/*
 * Keeps the self-update marker on disk and puts the backup executable back in place of the current
 * one. Loading and saving go through the trusted-file helpers, and the end of probation is a load,
 * a check and a save of the whole record. The watchdog waits on a timer and then hands that work
 * to the blocking pool. Restoring a backup does not touch the marker, so recording the outcome is
 * left to the caller.
 */
#include "selfupdate/update_marker.hpp"

#include <cerrno>
#include <cstdio>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/io_error.hpp"
#include "node/trusted_file.hpp"
#include "util/log.hpp"
#include "util/atomic_file.hpp"
#include "util/blocking.hpp"
#include "util/system_text.hpp"

namespace tamber_worker::selfupdate {

namespace {

const log::Target update_marker_logger{"tamber_worker::update_marker"};

constexpr std::string_view kDeletedSuffix = " (deleted)";

// A marker holds a version, a path and a few boot times; anything far larger,
// or a FIFO that would stall start-up, counts as no marker.
constexpr std::size_t kMarkerFileLimit = 1024 * 1024;

}  // namespace

std::filesystem::path default_state_dir() { return "/var/lib/tamber"; }

std::filesystem::path update_marker_path(const std::filesystem::path& state_dir) {
    return state_dir / "tamber-update.json";
}

std::optional<UpdateMarker> load_update_marker(const std::filesystem::path& path) {
    // It names the executable a rollback restores: taken only as a trusted file.
    auto text = node::read_trusted_file(path, kMarkerFileLimit, node::Links::Never);
    // An unreadable file and one that does not parse give the same empty result, so callers cannot
    // tell a missing marker from a damaged one.
    if (!text) return std::nullopt;
    auto marker = json::read_text<UpdateMarker>(text->bytes);
    if (!marker) return std::nullopt;
    return std::move(*marker);
}

std::expected<void, core::IoError> save_update_marker(const std::filesystem::path& path, const UpdateMarker& marker) {
    const std::filesystem::path parent = path.parent_path();
    // A bare file name such as "marker.json" has an empty parent path and is refused before
    // anything is written.
    if (parent.empty()) {
        return std::unexpected(core::IoError::invalid_input("update marker has no parent"));
    }
    auto written =
        node::write_trusted_file(path, json::dump_pretty(json::write(marker)), {.mode = 0600}, node::MakeMissing::Yes);
    if (!written) return std::unexpected(node::as_io_error(written.error()));
    return {};
}

// "/opt/worker (deleted)" becomes "/opt/worker"; a target without the suffix comes back unchanged.
std::filesystem::path strip_deleted_suffix(std::string link_target) {
    if (link_target.ends_with(kDeletedSuffix)) {
        link_target.resize(link_target.size() - kDeletedSuffix.size());
    }
    return link_target;
}

std::expected<std::filesystem::path, std::error_code> current_exe_path() {
    std::error_code error;
    std::filesystem::path target = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::unexpected(error);
    return strip_deleted_suffix(target.string());
}

// "worker.bin" and "worker" both give "worker.bak". Whatever follows the last dot counts as the
// extension, so "worker-1.2" gives "worker-1.bak".
std::filesystem::path exe_backup_path(const std::filesystem::path& executable) {
    std::filesystem::path backup = executable;
    if (executable.has_extension()) {
        backup.replace_extension("bak");
    } else {
        backup += ".bak";
    }
    return backup;
}

std::expected<void, RestoreFailure> restore_exe_backup(const std::filesystem::path& executable) {
    const std::filesystem::path backup = exe_backup_path(executable);
    const auto missing = [&backup] {
        return std::unexpected(
            RestoreFailure{.missing = true, .text = fmt::format("rollback backup {} is missing", backup.string())});
    };
    const auto failed = [](std::string text) { return std::unexpected(RestoreFailure{.text = std::move(text)}); };
    // Taken beneath the executable's folder as opened and judged from `/`,
    // as the update wrote the backup there: root renames only in a folder no
    // other user can change, and nothing exchanged on the path meanwhile
    // moves the rename into another folder.
    auto judged = node::open_trusted_folder_of(executable);
    // Tested before the general failure, because a folder that is gone means there is no backup,
    // while a refused folder says nothing about one.
    if (!judged && judged.error().folder && judged.error().folder->missing) return missing();
    if (!judged) {
        return failed(
            fmt::format("cannot restore rollback backup beside {}: {}", executable.string(), judged.error().reason()));
    }
    // The descriptor still belongs to `judged`, which must live until the last call below. Those
    // calls get bare file names, so they resolve beneath this folder and not along the path again.
    const int folder = judged->fd.get();
    const std::string name = executable.filename().string();
    const std::string backup_name = backup.filename().string();
    struct stat status {};
    // Looks at the entry itself without following a link, and lets a missing backup be told apart
    // from other errors before the rename.
    if (::fstatat(folder, backup_name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return missing();
        return failed(fmt::format("restore rollback backup: {}", util::last_system_error().message()));
    }
    // The rename replaces the executable's entry in one step, so there is no moment at which the
    // name is absent. A process already running the old file keeps it.
    if (::renameat(folder, backup_name.c_str(), folder, name.c_str()) != 0) {
        return failed(fmt::format("restore rollback backup: {}", util::last_system_error().message()));
    }
    // The rename is only durable once the directory entry is.
    (void)::fsync(folder);
    return {};
}

void finish_probation(const std::filesystem::path& path, std::uint64_t updated_at_ms) {
    auto marker = load_update_marker(path);
    // The update time ties this call to one update: a watchdog started for 1000 leaves a marker
    // with 2000 alone, even if that one is fresh too.
    if (!marker || marker->state != kUpdateMarkerFresh || marker->updated_at_ms != updated_at_ms) {
        return;
    }
    // Only the state and the boot times change; the version and the other fields are saved back as
    // they were loaded.
    marker->state = std::string(kUpdateMarkerStable);
    marker->boots.clear();
    if (auto saved = save_update_marker(path, *marker); !saved) {
        update_marker_logger.warn("self-update survived probation but its stable marker could not be saved",
                    {{"error", saved.error().text}});
    }
}

boost::asio::awaitable<void> probation_watchdog(std::filesystem::path path, std::uint64_t updated_at_ms,
                                                boost::asio::thread_pool& blocking) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, kUpdateProbation);
    // If the wait is cancelled it throws, so the marker is not touched and stays fresh.
    co_await timer.async_wait(boost::asio::use_awaitable);
    // The file work would block the executor's thread. The lambda may refer to `path` because the
    // coroutine owns its copy and is suspended here meanwhile.
    co_await util::run_blocking(blocking, [&path, updated_at_ms] { finish_probation(path, updated_at_ms); });
}

}  // namespace tamber_worker::selfupdate
