#include "engine/process/port_holder.hpp"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace tamber_worker::engine::process {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kListenState = "0A";
// How long a listener no process holds is given to leave the tables: this
// many pauses of this length.
constexpr int kListenerLooks = 5;
constexpr auto kListenerSettle = std::chrono::milliseconds(100);

template <class Number>
bool read_number(std::string_view text, Number& value, int base) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc{} && end == text.data() + text.size();
}

// Inodes of the sockets listening on `port` in one of the kernel's TCP tables
// ("sl local_address rem_address st ... uid timeout inode ...").
void add_listening_inodes(const fs::path& table, std::uint16_t port, std::set<std::uint64_t>& inodes) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column heads
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> field;
        for (std::string item; field.size() < 10 && fields >> item;) field.push_back(std::move(item));
        if (field.size() < 10 || field[3] != kListenState) continue;
        const std::string_view local = field[1];
        const auto colon = local.rfind(':');
        std::uint16_t local_port = 0;
        if (colon == std::string_view::npos || !read_number(local.substr(colon + 1), local_port, 16)) continue;
        std::uint64_t inode = 0;
        if (local_port == port && read_number(field[9], inode, 10) && inode != 0) inodes.insert(inode);
    }
}

// The process group of a process, from /proc/<pid>/stat (the field after the
// parent's id, which follows the command name in parentheses).
bool process_group_of(const fs::path& process, pid_t& group) {
    std::ifstream in(process / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) return false;
    std::istringstream rest(stat.substr(name_end + 1));
    std::string state;
    std::string parent;
    std::string group_text;
    if (!(rest >> state >> parent >> group_text)) return false;
    return read_number(std::string_view(group_text), group, 10);
}

bool holds_one_of(const fs::path& process, const std::set<std::uint64_t>& inodes) {
    std::error_code error;
    for (fs::directory_iterator file(process / "fd", error), end; !error && file != end; file.increment(error)) {
        std::error_code link_error;
        const std::string target = fs::read_symlink(file->path(), link_error).string();
        constexpr std::string_view kPrefix = "socket:[";
        if (link_error || !target.starts_with(kPrefix) || !target.ends_with(']')) continue;
        std::uint64_t inode = 0;
        const std::string_view digits(target.data() + kPrefix.size(), target.size() - kPrefix.size() - 1);
        if (read_number(digits, inode, 10) && inodes.contains(inode)) return true;
    }
    return false;
}

enum class Holders { Group, Other, None };

// Who holds one of `inodes`: a process of `group`, only processes outside it,
// or none this process can see.
Holders holders_of(pid_t group, const std::set<std::uint64_t>& inodes) {
    bool other = false;
    std::error_code error;
    for (fs::directory_iterator entry("/proc", error), end; !error && entry != end; entry.increment(error)) {
        pid_t pid = 0;
        if (!read_number(entry->path().filename().native(), pid, 10)) continue;
        pid_t process_group = 0;
        if (!process_group_of(entry->path(), process_group)) continue;
        if (process_group == group) {
            if (holds_one_of(entry->path(), inodes)) return Holders::Group;
        } else if (!other) {
            other = holds_one_of(entry->path(), inodes);
        }
    }
    return other ? Holders::Other : Holders::None;
}

}  // namespace

PortHolder tcp_port_holder(std::uint16_t port, pid_t group) {
    if (group <= 0) return PortHolder::Nobody;
    for (int look = 0;; ++look) {
        std::set<std::uint64_t> inodes;
        add_listening_inodes("/proc/net/tcp", port, inodes);
        add_listening_inodes("/proc/net/tcp6", port, inodes);
        if (inodes.empty()) return PortHolder::Nobody;
        switch (holders_of(group, inodes)) {
            case Holders::Group: return PortHolder::EngineGroup;
            case Holders::Other: return PortHolder::Stranger;
            case Holders::None: break;
        }
        // Held by no process: the listener of one that exits just now, which
        // stays in the kernel's tables for a moment after its open files are
        // gone (even after it was reaped); or one held where this process
        // cannot look (another PID namespace), which is still there later.
        if (look == kListenerLooks) return PortHolder::Stranger;
        std::this_thread::sleep_for(kListenerSettle);
    }
}

}  // namespace tamber_worker::engine::process
