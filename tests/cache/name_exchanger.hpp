// The names of two folders exchanged (renameat2 RENAME_EXCHANGE) again and
// again on a thread of its own while a reader runs: every lookup of either
// name finds one of the two folders, never none, and which one changes at
// any moment.
#pragma once

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <utility>

namespace tamber_worker::testing {

class NameExchanger {
public:
    NameExchanger(std::filesystem::path first, std::filesystem::path second)
        : thread_([this, first = std::move(first), second = std::move(second)] {
              while (running_) {
                  if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0) {
                      ++exchanges_;
                  }
              }
          }) {}
    NameExchanger(const NameExchanger&) = delete;
    NameExchanger& operator=(const NameExchanger&) = delete;
    ~NameExchanger() { (void)stop(); }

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

}  // namespace tamber_worker::testing
