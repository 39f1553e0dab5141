#include "core/mount_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <deque>
#include <memory>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <libmount/libmount.h>

#include "core/io_error.hpp"

namespace tamber_worker::core {

namespace {

// Large enough for a host with thousands of mounts; a declaration file far smaller.
constexpr std::size_t kMountinfoLimit = std::size_t{16} << 20;
constexpr std::size_t kDeclarationLimit = std::size_t{1} << 20;

constexpr std::string_view kBlanks = " \t\r";

std::string_view trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// Whole, "." and ".." taken out, no trailing slash ("/" stays "/").
std::string normal(const std::filesystem::path& path) {
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.ends_with('/')) text.pop_back();
    return text;
}

// `path` is `folder` or lies below it (both normal).
bool at_or_below(std::string_view path, std::string_view folder) {
    if (!path.starts_with(folder)) return false;
    return path.size() == folder.size() || folder == "/" || path[folder.size()] == '/';
}

// A declared mount point as the kernel would mount it: links on the way to it followed.
std::string as_mounted(const std::string& mount_point) {
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::canonical(mount_point, error);
    return error ? mount_point : normal(resolved);
}

// `path` (whole) with every link on the way followed as a walk from `/`
// follows it, one name at a time, the last one and a link to nothing
// included: a dangling link is followed to where its target would be made.
// What is missing is taken as named.
std::string resolved_as_walked(const std::filesystem::path& path) {
    constexpr int kLinkLimit = 40;
    std::deque<std::string> pending;
    const auto push_front = [&pending](const std::filesystem::path& names) {
        std::vector<std::string> parts;
        for (const auto& part : names.relative_path()) {
            if (!part.empty() && part != ".") parts.push_back(part.string());
        }
        pending.insert(pending.begin(), parts.begin(), parts.end());
    };
    push_front(path);
    std::filesystem::path reached = "/";
    int links = 0;
    while (!pending.empty()) {
        const std::string name = std::move(pending.front());
        pending.pop_front();
        if (name == "..") {
            reached = reached.parent_path();
            continue;
        }
        std::filesystem::path next = reached / name;
        struct stat status {};
        if (::lstat(next.c_str(), &status) == 0 && S_ISLNK(status.st_mode) && ++links <= kLinkLimit) {
            std::array<char, PATH_MAX> target{};
            const ssize_t length = ::readlink(next.c_str(), target.data(), target.size());
            if (length > 0) {
                const std::filesystem::path text(std::string(target.data(), static_cast<std::size_t>(length)));
                if (text.is_absolute()) reached = "/";
                push_front(text);
                continue;
            }
        }
        reached = std::move(next);
    }
    return normal(reached);
}

struct TableRelease {
    void operator()(libmnt_table* table) const { mnt_unref_table(table); }
};
struct IteratorRelease {
    void operator()(libmnt_iter* iterator) const { mnt_free_iter(iterator); }
};
struct StreamClose {
    void operator()(FILE* stream) const { std::fclose(stream); }
};

std::optional<std::string> read_declaration(const std::filesystem::path& path, std::size_t limit) {
    auto text = read_small_regular_file(path, limit);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// The mount units of a folder, by file name.
std::vector<std::string> mount_unit_names(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) return names;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name.size() > std::string_view(".mount").size() && name.ends_with(".mount")) names.emplace_back(name);
    }
    ::closedir(listing);
    std::ranges::sort(names);
    return names;
}

bool systemd_runs_the_system() {
    // systemd makes this folder as it boots the system, and its own library
    // asks just this (sd_booted, without following a link at the name). That
    // library is not linked for this one question: loading it and the six
    // libraries it brings was a sixth of the loader's work at every start.
    return ::faccessat(AT_FDCWD, "/run/systemd/system/", F_OK, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

MountSources MountSources::of_system() {
    MountSources sources{.fstab = "/etc/fstab", .unit_folders = {}, .mountinfo = "/proc/self/mountinfo"};
    if (systemd_runs_the_system()) {
        sources.unit_folders = {"/etc/systemd/system", "/run/systemd/system", "/usr/lib/systemd/system",
                                "/lib/systemd/system"};
    }
    return sources;
}

std::vector<std::string> table_mount_points(std::string_view text) {
    std::vector<std::string> points;
    if (text.empty()) return points;
    // libmount reads a stream; the text is handed to it as one.
    std::string copy(text);
    const std::unique_ptr<FILE, StreamClose> stream(::fmemopen(copy.data(), copy.size(), "r"));
    const std::unique_ptr<libmnt_table, TableRelease> table(::mnt_new_table());
    if (!stream || !table) return points;
    if (::mnt_table_parse_stream(table.get(), stream.get(), "mount table") != 0) return points;
    const std::unique_ptr<libmnt_iter, IteratorRelease> iterator(::mnt_new_iter(MNT_ITER_FORWARD));
    if (!iterator) return points;
    libmnt_fs* entry = nullptr;
    while (::mnt_table_next_fs(table.get(), iterator.get(), &entry) == 0) {
        const char* target = ::mnt_fs_get_target(entry);
        if (target != nullptr && target[0] == '/') points.push_back(normal(target));
    }
    return points;
}

std::optional<std::string> mount_unit_where(std::string_view text) {
    // systemd's unit syntax: sections, `Key=Value` lines with blanks around
    // both, `#` and `;` comments, and a backslash at a line's end joining the
    // next one (comment lines within are passed over).
    std::optional<std::string> where;
    bool in_mount = false;
    std::string joined;
    const auto take = [&](std::string_view line) {
        if (line.starts_with('[') && line.ends_with(']')) {
            in_mount = line == "[Mount]";
            return;
        }
        const std::size_t equals = line.find('=');
        if (!in_mount || equals == std::string_view::npos || trimmed(line.substr(0, equals)) != "Where") return;
        const std::string_view value = trimmed(line.substr(equals + 1));
        // An empty assignment takes back the ones before it.
        where = value.empty() ? std::nullopt : std::optional<std::string>(value);
    };
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = trimmed(text.substr(start, end - start));
        start = end + 1;
        if (line.starts_with('#') || line.starts_with(';') || (line.empty() && joined.empty())) continue;
        if (line.ends_with('\\')) {
            joined.append(line.substr(0, line.size() - 1)).push_back(' ');
            continue;
        }
        joined.append(line);
        take(trimmed(joined));
        joined.clear();
    }
    if (!joined.empty()) take(trimmed(joined));
    if (!where || !where->starts_with('/')) return std::nullopt;
    return normal(*where);
}

std::vector<DeclaredMountPoint> declared_mount_points(const MountSources& sources) {
    std::vector<DeclaredMountPoint> declared;
    std::set<std::string, std::less<>> seen;
    const auto add = [&](const std::string& point, const std::filesystem::path& file) {
        if (seen.insert(point).second) declared.push_back({point, file.string()});
    };
    if (const auto fstab = read_declaration(sources.fstab, kDeclarationLimit)) {
        for (const std::string& point : table_mount_points(*fstab)) add(point, sources.fstab);
    }
    std::set<std::string, std::less<>> units_seen;
    for (const std::filesystem::path& folder : sources.unit_folders) {
        for (const std::string& name : mount_unit_names(folder)) {
            if (!units_seen.insert(name).second) continue;
            // A masked unit (a link to /dev/null, an empty file) names no mount point.
            const auto text = read_declaration(folder / name, kDeclarationLimit);
            if (!text) continue;
            if (auto where = mount_unit_where(*text)) add(*where, folder / name);
        }
    }
    return declared;
}

std::optional<DeclaredMountPoint> unmounted_disk_of(const std::filesystem::path& path, const MountSources& sources) {
    std::vector<DeclaredMountPoint> declared = declared_mount_points(sources);
    if (declared.empty()) return std::nullopt;
    std::error_code error;
    const std::filesystem::path whole = std::filesystem::absolute(path, error);
    if (error) return std::nullopt;
    // Its links followed as the kernel would walk them, a link to nothing
    // included: what would be made lands where it leads.
    const std::string judged = resolved_as_walked(whole);

    // The deepest declaration that covers the path decides.
    std::optional<DeclaredMountPoint> deepest;
    for (DeclaredMountPoint& point : declared) {
        point.path = as_mounted(point.path);
        if (at_or_below(judged, point.path) && (!deepest || point.path.size() > deepest->path.size())) {
            deepest = point;
        }
    }
    if (!deepest) return std::nullopt;
    const auto mountinfo = read_small_regular_file(sources.mountinfo, kMountinfoLimit);
    if (!mountinfo) return std::nullopt;
    // Mounted there, or deeper on the way to the path.
    for (const std::string& mounted : table_mount_points(*mountinfo)) {
        if (at_or_below(judged, mounted) && at_or_below(mounted, deepest->path)) return std::nullopt;
    }
    return deepest;
}

std::string unmounted_disk_text(const std::filesystem::path& path, const DeclaredMountPoint& disk) {
    return fmt::format("{} lies on a disk that is not mounted: {} is a mount point in {} with nothing mounted on it",
                       path.string(), disk.path, disk.declared_in);
}

}  // namespace tamber_worker::core
