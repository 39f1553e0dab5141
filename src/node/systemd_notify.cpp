/*
 * Sends one status line to the service manager as a single datagram. notify_systemd_status checks
 * the variable and the text first, then has connect_notify_socket build the address and connect,
 * and sends on the descriptor it gets back. The socket lives only for that one call: NotifySocket
 * closes it on success and on each failure alike.
 */
#include "node/systemd_notify.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "util/system_text.hpp"
#include "util/utf8.hpp"

namespace tamber_worker::node {

namespace {

}  // namespace

NotifySocket::~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
}

// Leaves -1 behind, which the destructor skips, so the descriptor is closed once, by its last
// holder.
NotifySocket::NotifySocket(NotifySocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

std::expected<NotifySocket, node::HandoverError> connect_notify_socket(std::string_view address) {
    NotifySocket socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket.fd() < 0) return std::unexpected(node::HandoverError::systemd_io("open systemd notify socket", util::last_system_error()));

    sockaddr_un peer{};
    peer.sun_family = AF_UNIX;
    socklen_t length = 0;
    const std::error_code too_long = std::make_error_code(std::errc::invalid_argument);
    if (address.starts_with('@')) {
        // Abstract namespace: a leading NUL, then the name, not terminated.
        const std::string_view name = address.substr(1);
        // The leading NUL takes one byte of sun_path, so with Linux's 108 bytes a name may have at
        // most 107.
        if (name.size() + 1 > sizeof peer.sun_path) {
            return std::unexpected(node::HandoverError::systemd_io("parse abstract NOTIFY_SOCKET", too_long));
        }
        std::memcpy(peer.sun_path + 1, name.data(), name.size());
        // The kernel takes every byte within the length as part of an abstract name, so no padding
        // may be counted: "@abc" gives the offset plus 4.
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    } else {
        if (address.size() >= sizeof peer.sun_path || address.find('\0') != std::string_view::npos) {
            return std::unexpected(node::HandoverError::systemd_io("connect systemd notify socket", too_long));
        }
        std::memcpy(peer.sun_path, address.data(), address.size());
        // Counts the terminator, which is already there because peer was zeroed.
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + 1);
    }
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&peer), length) != 0) {
        return std::unexpected(node::HandoverError::systemd_io("connect systemd notify socket", util::last_system_error()));
    }
    return socket;
}

std::expected<void, node::HandoverError> notify_systemd_status(std::string_view text) {
    const char* address = std::getenv("NOTIFY_SOCKET");
    if (address == nullptr) return {};
    if (!util::is_valid_utf8(address)) {
        return std::unexpected(node::HandoverError::systemd("NOTIFY_SOCKET is not valid UTF-8"));
    }
    if (text.find_first_of("\r\n") != std::string_view::npos) {
        return std::unexpected(node::HandoverError::systemd("systemd status must be one line"));
    }
    auto socket = connect_notify_socket(address);
    if (!socket) return std::unexpected(std::move(socket.error()));
    const std::string datagram = "STATUS=" + std::string(text);
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could end
    // the process.
    if (::send(socket->fd(), datagram.data(), datagram.size(), MSG_NOSIGNAL) < 0) {
        return std::unexpected(node::HandoverError::systemd_io("send systemd status notification", util::last_system_error()));
    }
    return {};
}

}  // namespace tamber_worker::node
