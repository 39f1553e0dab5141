/*
 * Writes, tests and removes the marker file that lies beside a repository folder in its hub, named
 * after the folder plus a suffix. The work is done relative to a hub descriptor; the writer that
 * takes a path opens the parent folder and passes its descriptor on. A write checks the place,
 * fills a temporary file in the same hub and renames it over the final name, so a reader finds the
 * old record or the new one, not half of one.
 */
#include "cache/ownership_marker.hpp"

#include <chrono>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "cache/entry_owner.hpp"
#include "cache/hub_layout.hpp"
#include "cache/repository.hpp"
#include "cache/tree_removal.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/system_text.hpp"
#include "util/unique_fd.hpp"

namespace tamber_worker::cache {

std::uint64_t unix_now_secs() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    // A clock set before 1970 gives 0; cast directly, -5 would become 18446744073709551611.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::string lock_record_json(std::string_view repo_id, const std::optional<std::string>& revision,
                             std::string_view node_id, std::string_view source) {
    json::Value record = json::Value::object();
    record["repo"] = std::string(repo_id);
    // Null keeps the key present and an absent revision distinct from an empty one.
    record["revision"] = revision ? json::Value(*revision) : json::Value(nullptr);
    record["node_id"] = std::string(node_id);
    record["staged_at"] = unix_now_secs();
    record["source"] = std::string(source);
    record["by"] = "tamber-worker";
    return json::dump(record);
}

bool workers_marker_at(int hub, std::string_view dir_name) {
    const std::string name = fmt::format("{}{}", dir_name, kOwnershipMarkerSuffix);
    struct stat status {};
    // The link count matters because a hard link made under this name to another file of the
    // worker's would pass the owner test. A failed fstatat counts as no marker, whatever its
    // cause.
    return ::fstatat(hub, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode) &&
           status.st_nlink == 1 && workers_entry_in(hub, status);
}

void remove_workers_marker_at(int hub, std::string_view dir_name) {
    // An entry that fails the test stays where it is, and the caller is not told.
    if (!workers_marker_at(hub, dir_name)) return;
    (void)::unlinkat(hub, fmt::format("{}{}", dir_name, kOwnershipMarkerSuffix).c_str(), 0);
}

bool has_ownership_marker(const std::filesystem::path& repo_dir) {
    // The path must not end in a slash, or its filename is empty and its parent is the repository
    // itself. A failed open and an absent repository both give false.
    const auto repo = Repository::open(repo_dir.parent_path(), repo_dir.filename().native());
    return repo && *repo && (*repo)->marked();
}

std::expected<void, std::string> write_ownership_marker(const std::filesystem::path& repo_dir,
                                                        std::string_view record) {
    auto hub = open_folder_nofollow(repo_dir.parent_path());
    if (!hub) return std::unexpected(hub.error().display());
    return write_ownership_marker_at(hub->get(), repo_dir.filename().native(), record);
}

std::expected<void, std::string> check_ownership_marker_place(int hub, std::string_view dir_name) {
    const std::string name = fmt::format("{}{}", dir_name, kOwnershipMarkerSuffix);
    struct stat status {};
    if (::fstatat(hub, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return std::unexpected(fmt::format("cannot read {}: {}", name, util::system_text(errno)));
    }
    // A link is acceptable because the rename replaces the link itself and leaves its target
    // untouched. A folder or a device is refused before any temporary file exists.
    if (S_ISREG(status.st_mode) || S_ISLNK(status.st_mode)) return {};
    return std::unexpected(fmt::format("{} is not a plain file", name));
}

std::expected<void, std::string> write_ownership_marker_at(int hub, std::string_view dir_name,
                                                           std::string_view record) {
    if (auto usable = check_ownership_marker_place(hub, dir_name); !usable) return usable;
    const std::string name = fmt::format("{}{}", dir_name, kOwnershipMarkerSuffix);
    std::random_device random;
    // Made in the hub itself, since a rename cannot cross file systems. Two 32-bit numbers give 16
    // hex digits, and O_EXCL makes a clash fail instead of opening a file already there.
    const std::string temporary = fmt::format(".{}.{:08x}{:08x}", name, random(), random());
    const util::UniqueFd file(
        ::openat(hub, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (!file.valid()) return std::unexpected(fmt::format("cannot create {}: {}", temporary, util::system_text(errno)));
    // The error number is passed by value, so the unlinkat cannot change the cause that is
    // reported.
    const auto failed = [&](std::string_view step, int error) -> std::expected<void, std::string> {
        ::unlinkat(hub, temporary.c_str(), 0);
        return std::unexpected(fmt::format("{} {}: {}", step, name, util::system_text(error)));
    };
    if (!util::write_all(file.get(), record)) return failed("cannot write", errno);
    // Synced before the rename, so that after a crash the final name does not lead to a record
    // still unwritten.
    if (::fsync(file.get()) != 0) return failed("cannot sync", errno);
    struct stat written {};
    if (::fstat(file.get(), &written) != 0) return failed("cannot read", errno);
    if (::renameat(hub, temporary.c_str(), hub, name.c_str()) != 0) return failed("cannot rename", errno);
    // Another user of a hub others write could have put a file of theirs
    // under the temporary name before the rename.
    struct stat landed {};
    // The identity taken from the descriptor must match what the name now leads to; an entry that
    // has vanished fails too. Whatever landed there is left alone.
    if (::fstatat(hub, name.c_str(), &landed, AT_SYMLINK_NOFOLLOW) != 0 || landed.st_dev != written.st_dev ||
        landed.st_ino != written.st_ino) {
        return std::unexpected(fmt::format("{} was exchanged while it was written", name));
    }
    (void)::fsync(hub);
    // The sync of the hub is best effort: the record is already in place, so its failure does not
    // fail the write.
    return {};
}

}  // namespace tamber_worker::cache
