// One-line status reports to the service manager over its notification socket
// (NOTIFY_SOCKET). Outside systemd the variable is unset and reports are no-ops.
#pragma once

#include <expected>
#include <string_view>

#include "node/handover.hpp"

namespace tamber_worker::node {

// A datagram Unix socket (close-on-exec) connected to `address`; an address
// beginning with "@" names an abstract socket. Closes on destruction.
class NotifySocket {
public:
    explicit NotifySocket(int fd) : fd_(fd) {}
    ~NotifySocket();
    NotifySocket(NotifySocket&& other) noexcept;
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;
    NotifySocket& operator=(NotifySocket&&) = delete;

    [[nodiscard]] int fd() const { return fd_; }

private:
    int fd_;
};

// `SystemdIo` with the contexts "open systemd notify socket", "parse abstract
// NOTIFY_SOCKET" and "connect systemd notify socket".
[[nodiscard]] std::expected<NotifySocket, node::HandoverError> connect_notify_socket(std::string_view address);

// Sends "STATUS={text}" as one datagram. Succeeds without doing anything when
// NOTIFY_SOCKET is unset. Refuses (before opening anything) a NOTIFY_SOCKET
// that is not valid UTF-8 and a text with a line feed or carriage return,
// which would smuggle further assignments into the notification. Blocking.
[[nodiscard]] std::expected<void, node::HandoverError> notify_systemd_status(std::string_view text);

}  // namespace tamber_worker::node
