// What another user who can write a cache's hub folder does to a staging
// folder, for the tests of the staging writer (mounted and NFS): exchanging
// folders, handing a tree to another uid, and a host folder whose contents
// must stay as they were.
#pragma once

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/hub_tree.hpp"

namespace tamber_worker::foreign_staging {

// The user nobody: the other user of these tests.
inline constexpr uid_t kOtherUser = 65534;

inline int exchange(const std::filesystem::path& first, const std::filesystem::path& second) {
    return static_cast<int>(
        ::syscall(SYS_renameat2, AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), 2 /* RENAME_EXCHANGE */));
}

// Hands `path` and everything below it (links themselves) to `uid`.
inline void give_to(const std::filesystem::path& path, uid_t uid) {
    ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(path))) return;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
    }
}

// Makes `hub` sticky and writable by everyone (1777), and the folders above it
// up to `top` (left out) reachable by the other user.
inline void open_hub_to_others(const std::filesystem::path& hub, const std::filesystem::path& top) {
    namespace fs = std::filesystem;
    for (fs::path at = hub.parent_path(); at != top && at.has_relative_path(); at = at.parent_path()) {
        fs::permissions(at, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    }
    fs::permissions(hub, fs::perms::all | fs::perms::sticky_bit);
}

// Every entry below `dir` (links not followed) with its size.
inline std::map<std::string, std::uintmax_t> contents_of(const std::filesystem::path& dir) {
    std::map<std::string, std::uintmax_t> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        const bool file = entry.is_regular_file() && !entry.is_symlink();
        found[std::filesystem::relative(entry.path(), dir).string()] = file ? entry.file_size() : 0;
    }
    return found;
}

// A host folder with a canary file: it must keep its size and gain nothing.
struct HostFolder {
    explicit HostFolder(const std::filesystem::path& at) : dir(at) {
        if (!std::filesystem::exists(dir / "canary")) test_support::write_text_file(dir / "canary", "7 bytes");
        before = contents_of(dir);
    }
    void expect_untouched() const { EXPECT_EQ(contents_of(dir), before) << dir; }

    std::filesystem::path dir;
    std::map<std::string, std::uintmax_t> before;
};

}  // namespace tamber_worker::foreign_staging
