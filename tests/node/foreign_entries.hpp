// Entries another local user may put at the legacy lock's name in the shared
// lock folder: every kind of file, held with a flock or not, root's own lock
// file of an earlier release that the user holds, and root's file with a
// second link (which another user can make where hard links are not
// protected).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace tamber_worker::testing {

inline constexpr uid_t kNobody = 65534;

struct ForeignEntry {
    enum class Shape { File, Folder, Link, Socket, Fifo, RootsFileTheyHold, RootsFileWithSecondLink };
    std::string name;
    Shape shape = Shape::File;
    // Whether the user keeps a flock on what they opened.
    bool held = false;
    // The kind the warning names.
    std::string kind;
    // Whether the warning names the planting process as the holder (a flock
    // on a link's target or on a socket is no lock on the entry itself).
    bool holder_is_planter = false;
    // Whose entry it is (the warning's owner).
    uid_t owner = kNobody;
};

[[nodiscard]] const std::vector<ForeignEntry>& foreign_entries();

// The warnings for an entry moved aside from one of the lock's names, and for
// a legacy file skipped in a folder that is not safe.
inline constexpr std::string_view kMovedAside =
    "moved aside an entry at the node lock's name that another user owns or holds";
inline constexpr std::string_view kLegacySkipped = "the earlier releases' lock file is skipped: its folder is not safe";

// The entries moved aside beside `name`.
[[nodiscard]] std::vector<std::filesystem::path> moved_aside(const std::filesystem::path& name);

// Plants `entry` at `path` as a process of another user (the caller has
// switched to it) and returns the descriptors it keeps open (closing them
// lets go of what it holds); nothing when it could not. Root's part of an
// entry is made first by `prepare_as_root`. A link points at "their-target"
// beside it.
void prepare_as_root(const ForeignEntry& entry, const std::filesystem::path& path);
[[nodiscard]] std::optional<std::vector<int>> plant_foreign_entry(const ForeignEntry& entry,
                                                                  const std::filesystem::path& path);

}  // namespace tamber_worker::testing
