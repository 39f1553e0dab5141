/*
 * Binds a Unix datagram socket under a random name and hands out what arrives, one string per
 * datagram. The constructor builds either an abstract or a file address; receive() waits for data
 * and then leaves the reading to poll(), which never blocks. The destructor removes the directory
 * made for a file address.
 */
#include "support/notify_listener.hpp"

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tamber_worker::testing {

NotifyListener::NotifyListener(bool abstract) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    socklen_t length = 0;
    const std::string name = "tamber-notify-test-" + std::to_string(std::random_device{}());
    if (abstract) {
        address_ = "@" + name;
        // An abstract name starts with a zero byte, left by the zeroed struct, where the address
        // shows "@". The length must end with the name, as any trailing zeros would become part of
        // it.
        std::memcpy(local.sun_path + 1, name.data(), name.size());
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    } else {
        directory_ = (std::filesystem::temp_directory_path() / name).string();
        std::filesystem::create_directories(directory_);
        address_ = directory_ + "/notify";
        std::memcpy(local.sun_path, address_.data(), address_.size());
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() + 1);
    }
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), length) != 0) throw std::runtime_error("bind");
}

NotifyListener::~NotifyListener() {
    ::close(fd_);
    if (!directory_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
}

std::optional<std::string> NotifyListener::receive() {
    pollfd waiting{fd_, POLLIN, 0};
    // Both a timeout after 10 seconds and a failed wait give nullopt.
    if (::poll(&waiting, 1, 10'000) != 1) return std::nullopt;
    return poll();
}

std::optional<std::string> NotifyListener::poll() {
    char buffer[4096];
    const ssize_t size = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    // An empty datagram has size 0 and comes back as an empty string, distinct from nullopt.
    if (size < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(size));
}

}  // namespace tamber_worker::testing
