// A plain Beast TLS/WebSocket/HTTP client used to exercise the test controller
// on its own (the worker's own connection code is tested against it elsewhere).
// Every operation is bounded by the client's timeout; a timed-out operation
// closes the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamber_worker::testing {

struct PlainClientOptions {
    std::string trust_pem;  // CA that must have issued the server certificate
    std::string chain_pem;  // client certificate chain; empty: no client certificate
    std::string key_pem;
    bool tls12_only = false;
    std::chrono::milliseconds timeout{5000};
};

struct ClientFrame {
    bool text = true;
    std::string data;
};

struct HttpResult {
    unsigned status = 0;
    std::string body;
};

class PlainClient {
public:
    PlainClient(std::string host, std::uint16_t port, PlainClientOptions options);
    ~PlainClient();
    PlainClient(const PlainClient&) = delete;
    PlainClient& operator=(const PlainClient&) = delete;

    void set_timeout(std::chrono::milliseconds timeout);

    // TCP connect and TLS handshake.
    [[nodiscard]] std::expected<void, std::string> connect();
    // WebSocket upgrade at `target` with extra request headers.
    [[nodiscard]] std::expected<void, std::string> upgrade(
        std::string_view target = "/ws/worker", std::vector<std::pair<std::string, std::string>> headers = {});
    unsigned refused_status() const;  // HTTP status of a declined upgrade

    [[nodiscard]] std::expected<void, std::string> send_text(std::string_view text);
    [[nodiscard]] std::expected<void, std::string> ping(std::string_view payload = {});
    // The next data message; pongs seen on the way are counted.
    [[nodiscard]] std::expected<ClientFrame, std::string> read_frame();
    // Reads it took: at least the number of frames the message came in.
    std::size_t read_calls_of_last_message() const;
    [[nodiscard]] std::expected<void, std::string> close(std::uint16_t code);
    std::optional<std::uint16_t> close_code() const;  // from the server's close frame
    std::string close_reason() const;
    std::size_t pong_count() const;

    // One HTTP/1.1 request on the TLS connection (before any upgrade).
    [[nodiscard]] std::expected<HttpResult, std::string> request(std::string_view method, std::string_view target,
                                                                 std::string body = {});

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tamber_worker::testing
