// A datagram socket standing in for systemd's notification socket.
#pragma once

#include <optional>
#include <string>

namespace tamber_worker::testing {

class NotifyListener {
public:
    // Bound to an abstract name (NOTIFY_SOCKET "@name") when `abstract`, else to
    // a file in a fresh temporary directory.
    explicit NotifyListener(bool abstract);
    ~NotifyListener();
    NotifyListener(const NotifyListener&) = delete;
    NotifyListener& operator=(const NotifyListener&) = delete;

    // The value for NOTIFY_SOCKET.
    [[nodiscard]] const std::string& address() const { return address_; }
    // The next datagram, waiting up to a few seconds.
    [[nodiscard]] std::optional<std::string> receive();
    // A datagram if one is already waiting.
    [[nodiscard]] std::optional<std::string> poll();

private:
    int fd_ = -1;
    std::string address_;
    std::string directory_;
};

}  // namespace tamber_worker::testing
