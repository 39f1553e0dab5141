// Whether a path lies on the disk the system means for it: the mount points
// the system declares (/etc/fstab, systemd's mount units) against what
// /proc/self/mountinfo says is mounted now. A file made in a declared mount
// point with nothing mounted on it lands on the file system beneath, and is
// another one once the disk is mounted (an id that flips with the mount).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamber_worker::core {

// A mount point as a declaration names it.
struct DeclaredMountPoint {
    std::string path;         // whole, without a trailing slash
    std::string declared_in;  // /etc/fstab, or the mount unit's file

    bool operator==(const DeclaredMountPoint&) const = default;
};

// Where the mount points are declared and where the mounted ones are listed.
struct MountSources {
    std::filesystem::path fstab;
    // Searched in this order; a unit found earlier hides one of the same name
    // found later (a link to /dev/null masks it).
    std::vector<std::filesystem::path> unit_folders;
    std::filesystem::path mountinfo;

    // This system's: the unit folders only where systemd runs the system
    // (elsewhere its units mount nothing, as in a container that ships them).
    [[nodiscard]] static MountSources of_system();
};

// The mount points of a table in the format of /etc/fstab or of
// /proc/self/mountinfo (told apart by their first line), with their escapes
// (`\040` for a blank) read; a line that does not read is passed over.
// Relative targets ("none" of a swap area) are left out.
[[nodiscard]] std::vector<std::string> table_mount_points(std::string_view text);

// The mount point a systemd mount unit names (`Where=` of its [Mount]
// section, the last one given); none when it names none that is whole.
[[nodiscard]] std::optional<std::string> mount_unit_where(std::string_view text);

// Every mount point the sources declare, each once (the first declaration).
[[nodiscard]] std::vector<DeclaredMountPoint> declared_mount_points(const MountSources& sources);

// The declared mount point `path` (made whole, its existing part resolved)
// lies at or below with nothing mounted on it now, so that `path` is not on
// the disk meant for it; none when it lies on it, no declaration covers it, or
// the mounted ones cannot be read. A mount below the declared one that
// covers `path` counts as the disk meant for it.
[[nodiscard]] std::optional<DeclaredMountPoint> unmounted_disk_of(const std::filesystem::path& path,
                                                                  const MountSources& sources = MountSources::of_system());

// "{path} lies on a disk that is not mounted: {mount point} is a mount point
// in {declared_in} with nothing mounted on it"; the caller adds the fix.
[[nodiscard]] std::string unmounted_disk_text(const std::filesystem::path& path, const DeclaredMountPoint& disk);

}  // namespace tamber_worker::core
