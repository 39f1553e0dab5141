// Extras for controller session tests that the test controller does not
// record: a bare TLS listener that notes the server name (SNI) each client
// handshake carries, then hangs up.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_pki.hpp"

namespace tamber_worker::testing {

class SniRecorder {
public:
    // Listens on 127.0.0.1 with a loopback server certificate issued by `ca`.
    explicit SniRecorder(const TestCa& ca);
    ~SniRecorder();
    SniRecorder(const SniRecorder&) = delete;
    SniRecorder& operator=(const SniRecorder&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    // The server name of each completed handshake, in order; none when the
    // client sent no server name. Waits until `count` handshakes have completed.
    [[nodiscard]] std::vector<std::optional<std::string>> wait_for_names(
        std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    void serve();

    int listener_ = -1;
    std::uint16_t port_ = 0;
    void* context_ = nullptr;  // SSL_CTX
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::optional<std::string>> names_;
    std::thread thread_;
};

}  // namespace tamber_worker::testing
