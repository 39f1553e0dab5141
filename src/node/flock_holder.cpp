#include "node/flock_holder.hpp"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <pwd.h>
#include <cerrno>
#include <csignal>
#include <sys/sysmacros.h>

namespace tamber_worker::node {

namespace {

namespace fs = std::filesystem;

template <class Number>
bool read_number(std::string_view text, Number& value, int base) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc{} && end == text.data() + text.size() && !text.empty();
}

// One granted flock of the kernel's lock table, as /proc/locks and the
// "lock:" lines of /proc/<pid>/fdinfo write it:
// "1: FLOCK  ADVISORY  WRITE 1234 fe:00:5678 0 EOF". Waiters ("1: -> FLOCK …")
// and other kinds of lock are not flocks held.
struct GrantedFlock {
    pid_t pid = 0;
    unsigned major = 0;
    unsigned minor = 0;
    ino_t inode = 0;
};

std::optional<GrantedFlock> parse_granted_flock(std::string_view line) {
    std::istringstream fields{std::string(line)};
    std::string id;
    std::string type;
    std::string advisory;
    std::string mode;
    std::string pid;
    std::string file;
    if (!(fields >> id >> type >> advisory >> mode >> pid >> file) || type != "FLOCK") return std::nullopt;
    GrantedFlock lock;
    const std::string_view text(file);
    const auto first = text.find(':');
    const auto second = first == std::string_view::npos ? first : text.find(':', first + 1);
    if (second == std::string_view::npos || !read_number(std::string_view(pid), lock.pid, 10) ||
        !read_number(text.substr(0, first), lock.major, 16) ||
        !read_number(text.substr(first + 1, second - first - 1), lock.minor, 16) ||
        !read_number(text.substr(second + 1), lock.inode, 10)) {
        return std::nullopt;
    }
    return lock;
}

bool same_file(const GrantedFlock& lock, const struct stat& status) {
    return lock.inode == status.st_ino && lock.major == ::major(status.st_dev) && lock.minor == ::minor(status.st_dev);
}

// The lines of a /proc file that start with `prefix`, without it.
std::vector<std::string> lines_starting(const fs::path& path, std::string_view prefix) {
    std::vector<std::string> found;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(prefix)) found.push_back(line.substr(prefix.size()));
    }
    return found;
}

enum class Holds { Yes, No, Unreadable };

// Whether one of the process's open files carries the flock on the file. The
// open files of another user's process are hidden from a process without root.
Holds process_holds(const fs::path& process, const struct stat& status) {
    std::error_code error;
    fs::directory_iterator entry(process / "fdinfo", error);
    if (error) return error == std::errc::permission_denied ? Holds::Unreadable : Holds::No;
    for (const fs::directory_iterator end; !error && entry != end; entry.increment(error)) {
        for (const std::string& line : lines_starting(entry->path(), "lock:")) {
            const auto lock = parse_granted_flock(line);
            if (lock && same_file(*lock, status)) return Holds::Yes;
        }
    }
    return Holds::No;
}

// The process's real and effective users, from the "Uid:" line of its status.
std::optional<std::pair<uid_t, uid_t>> process_users(pid_t pid) {
    const auto lines = lines_starting(fmt::format("/proc/{}/status", pid), "Uid:");
    if (lines.empty()) return std::nullopt;
    std::istringstream fields(lines.front());
    std::string real;
    std::string effective;
    std::pair<uid_t, uid_t> users;
    if (!(fields >> real >> effective) || !read_number(std::string_view(real), users.first, 10) ||
        !read_number(std::string_view(effective), users.second, 10)) {
        return std::nullopt;
    }
    return users;
}

FlockHolder process_holder(pid_t pid) {
    FlockHolder holder{.kind = FlockHolder::Kind::Process, .pid = pid};
    // A process whose users cannot be read is not taken for root's.
    if (const auto users = process_users(pid)) {
        holder.uid = users->second;
        holder.root = users->first == 0 && users->second == 0;
    } else {
        holder.uid = static_cast<uid_t>(-1);
    }
    std::ifstream comm(fmt::format("/proc/{}/comm", pid));
    std::getline(comm, holder.command);
    return holder;
}

}  // namespace

std::string user_text(uid_t user) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return fmt::format("{} (uid {})", found->pw_name, user);
    }
    return fmt::format("uid {}", user);
}

std::string FlockHolder::describe() const {
    switch (kind) {
        case Kind::None: return "none";
        case Kind::Unknown: return "unknown";
        case Kind::Process:
            if (uid == static_cast<uid_t>(-1)) return fmt::format("pid {}", pid);
            return fmt::format("pid {} of {}", pid, user_text(uid));
    }
    return "unknown";
}

FlockHolder find_flock_holder(const struct stat& status) {
    bool locked = false;
    // The locker /proc/locks names whose open files this process may not see.
    pid_t unconfirmed = 0;
    for (const std::string& line : lines_starting("/proc/locks", "")) {
        const auto lock = parse_granted_flock(line);
        if (!lock || !same_file(*lock, status)) continue;
        locked = true;
        if (lock->pid <= 0) continue;
        const Holds holds = process_holds(fmt::format("/proc/{}", lock->pid), status);
        if (holds == Holds::Yes) return process_holder(lock->pid);
        if (holds == Holds::Unreadable && unconfirmed == 0) unconfirmed = lock->pid;
    }
    if (!locked) return {};
    std::error_code error;
    for (fs::directory_iterator entry("/proc", error), end; !error && entry != end; entry.increment(error)) {
        pid_t pid = 0;
        if (read_number(std::string_view(entry->path().filename().native()), pid, 10) &&
            process_holds(entry->path(), status) == Holds::Yes) {
            return process_holder(pid);
        }
    }
    // Without root the kernel's word is all there is: the locker it names,
    // while that process lives.
    if (unconfirmed != 0 && (::kill(unconfirmed, 0) == 0 || errno == EPERM)) {
        return process_holder(unconfirmed);
    }
    return {.kind = FlockHolder::Kind::Unknown};
}

}  // namespace tamber_worker::node
