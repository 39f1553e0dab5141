/*
 * Builds the file system entries that stand in for another user's files at a lock's name, and
 * finds what was later moved aside from such a name. A fixed table pairs each entry with the
 * warning it should lead to. For an entry that begins with root's own file, `prepare_as_root` must
 * run before `plant_foreign_entry`, which picks the steps by shape. The helpers gather their
 * descriptors in one shared vector, so success hands them all to the caller and failure closes
 * them all.
 */
#include "foreign_entries.hpp"

#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tamber_worker::testing {

namespace {

// Opens and, when `held`, flocks; the descriptor is kept.
bool open_and_hold(std::vector<int>& kept, const std::filesystem::path& path, int flags, bool held) {
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0644);
    // Kept before the flock is tried, so a refused lock still leaves the descriptor where
    // `plant_foreign_entry` closes it.
    if (fd >= 0) kept.push_back(fd);
    return fd >= 0 && (!held || ::flock(fd, LOCK_EX | LOCK_NB) == 0);
}

bool bind_socket(std::vector<int>& kept, const std::filesystem::path& path, bool held) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The `>=` leaves room for the terminating null that `strcpy` writes: with Linux's 108-byte
    // `sun_path`, 107 bytes fit and 108 are refused.
    if (path.native().size() >= sizeof address.sun_path) return false;
    std::strcpy(address.sun_path, path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) kept.push_back(fd);
    return fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
           (!held || ::flock(fd, LOCK_EX | LOCK_NB) == 0);
}

bool plant(std::vector<int>& kept, const ForeignEntry& entry, const std::filesystem::path& path) {
    using enum ForeignEntry::Shape;
    switch (entry.shape) {
        // `O_EXCL` makes planting fail where the name is already taken, rather than pass off an
        // existing file as the user's.
        case File: return open_and_hold(kept, path, O_RDWR | O_CREAT | O_EXCL, entry.held);
        case Folder:
            return ::mkdir(path.c_str(), 0755) == 0 && open_and_hold(kept, path, O_RDONLY | O_DIRECTORY, entry.held);
        case Link: {
            const std::filesystem::path target = path.parent_path() / "their-target";
            return open_and_hold(kept, target, O_RDWR | O_CREAT, entry.held) &&
                   ::symlink(target.c_str(), path.c_str()) == 0;
        }
        case Socket: return bind_socket(kept, path, entry.held);
        case Fifo: return ::mkfifo(path.c_str(), 0644) == 0 && open_and_hold(kept, path, O_RDWR, entry.held);
        // Without `O_CREAT` this fails unless root's file is there already; flock grants an
        // exclusive lock on a read-only descriptor too.
        case RootsFileTheyHold: return open_and_hold(kept, path, O_RDONLY, true);
        // `prepare_as_root` has done all the work, so the caller gets an empty vector, which is
        // still a success and not `nullopt`.
        case RootsFileWithSecondLink: return true;
    }
    return false;
}

}  // namespace

const std::vector<ForeignEntry>& foreign_entries() {
    using enum ForeignEntry::Shape;
    static const std::vector<ForeignEntry> entries{
        {"file", File, false, "file", false},
        {"held file", File, true, "file", true},
        {"folder", Folder, false, "folder", false},
        {"held folder", Folder, true, "folder", true},
        {"link", Link, false, "symbolic link", false},
        {"link with its target held", Link, true, "symbolic link", false},
        {"socket", Socket, false, "socket", false},
        {"socket held", Socket, true, "socket", false},
        {"fifo", Fifo, false, "FIFO", false},
        {"held fifo", Fifo, true, "FIFO", true},
        {"root's earlier lock file they hold", RootsFileTheyHold, true, "file", true, 0},
        {"root's file with a second link", RootsFileWithSecondLink, false, "file", false, 0},
    };
    return entries;
}

std::vector<std::filesystem::path> moved_aside(const std::filesystem::path& name) {
    std::vector<std::filesystem::path> found;
    // For a name `a/lock`, this finds `a/lock.moved-aside.1` but not `a/lock`. The parent folder
    // must exist, or the iterator throws.
    const std::string prefix = name.filename().string() + ".moved-aside.";
    for (const auto& entry : std::filesystem::directory_iterator(name.parent_path())) {
        if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
    }
    return found;
}

void prepare_as_root(const ForeignEntry& entry, const std::filesystem::path& path) {
    using enum ForeignEntry::Shape;
    if (entry.shape != RootsFileTheyHold && entry.shape != RootsFileWithSecondLink) return;
    // A zero umask gives the file exactly the mode asked for. Under a umask of 077, 0644 would
    // become 0600 and the other user could not open the file to lock it.
    const mode_t mask = ::umask(0);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, entry.shape == RootsFileTheyHold ? 0644 : 0600);
    ::umask(mask);
    if (fd >= 0) ::close(fd);
    if (entry.shape == RootsFileWithSecondLink) (void)::link(path.c_str(), (path.parent_path() / "their-link").c_str());
}

std::optional<std::vector<int>> plant_foreign_entry(const ForeignEntry& entry, const std::filesystem::path& path) {
    std::vector<int> kept;
    if (plant(kept, entry, path)) return kept;
    for (const int fd : kept) ::close(fd);
    return std::nullopt;
}

}  // namespace tamber_worker::testing
