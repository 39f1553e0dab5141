// Two folders exchanged again and again while the code under test works in
// one of them by its path: a thread that swaps the two entries with
// renameat2(RENAME_EXCHANGE) as fast as it can until it is stopped. What the
// code opened and judged once is, most of the time, no longer where its path
// leads. The folders are watched through descriptors held from the start,
// which keep pointing at the same folder whatever name it has.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/unique_fd.hpp"

namespace tamber_worker::test_support {

class ExchangedFolders {
public:
    ExchangedFolders(std::filesystem::path first, std::filesystem::path second)
        : thread_([this, first = std::move(first), second = std::move(second)] {
              while (running_) {
                  if (::syscall(SYS_renameat2, AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(),
                                2 /* RENAME_EXCHANGE */) == 0) {
                      ++exchanges_;
                  }
              }
          }) {}
    ExchangedFolders(const ExchangedFolders&) = delete;
    ExchangedFolders& operator=(const ExchangedFolders&) = delete;
    ~ExchangedFolders() { (void)stop(); }

    // Stops the exchanges; how many were made.
    int stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
        return exchanges_;
    }

private:
    std::atomic<bool> running_{true};
    std::atomic<int> exchanges_{0};
    std::thread thread_;
};

// A folder held by descriptor from the start, whatever its name becomes.
inline util::UniqueFd hold_folder(const std::filesystem::path& path) {
    return util::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The names in the held folder, sorted.
inline std::vector<std::string> names_beneath(int folder) {
    std::vector<std::string> names;
    const int copy = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return {"<folder cannot be listed>"};
    DIR* listing = ::fdopendir(copy);
    if (listing == nullptr) {
        ::close(copy);
        return {"<folder cannot be listed>"};
    }
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(listing);
    std::ranges::sort(names);
    return names;
}

// The whole of the file `name` of the held folder; nothing when it cannot be read.
inline std::optional<std::string> read_beneath(int folder, const std::string& name) {
    const util::UniqueFd file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) return std::nullopt;
    std::string bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0) return std::nullopt;
        if (got == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

}  // namespace tamber_worker::test_support
