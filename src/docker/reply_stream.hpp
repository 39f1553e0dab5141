// A request to the Docker Engine whose reply body is read as it arrives: the
// log follow, the events subscription and image pulls. Connecting, sending
// and reading the reply's head are bounded; reading the body is bounded only
// as the caller asks, since such a body may stay open for hours.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "docker/engine_api.hpp"

namespace tamber_worker::docker {

// Where opening a reply stream failed, and how.
struct ReplyStreamError {
    enum class Step { connect, send, read_head };
    Step step;
    boost::system::error_code error;
    // The step's time limit ran out (the error then says little).
    bool timed_out = false;
};

class ReplyStream {
public:
    // Connects to the client's socket and sends `method` `target` with the
    // headers; each step is bounded by the client's request time-out, the
    // reply's head by `head_timeout` (the client's when none).
    [[nodiscard]] static boost::asio::awaitable<std::expected<ReplyStream, ReplyStreamError>> open(
        const DockerClient& client, std::string_view method, std::string target,
        std::vector<std::pair<std::string, std::string>> headers = {},
        std::optional<std::chrono::steady_clock::duration> head_timeout = std::nullopt);

    ReplyStream(ReplyStream&&) noexcept;
    ReplyStream& operator=(ReplyStream&&) noexcept;
    ~ReplyStream();

    [[nodiscard]] unsigned status() const;
    [[nodiscard]] bool success() const { return status() >= 200 && status() <= 299; }
    [[nodiscard]] std::string header(std::string_view name) const;

    // The next bytes of the body, none once it has ended. `idle` bounds the
    // wait for them (none: no bound); a time-out is `boost::beast::error::timeout`.
    [[nodiscard]] boost::asio::awaitable<std::expected<std::optional<std::string>, boost::system::error_code>> read_some(
        std::optional<std::chrono::steady_clock::duration> idle = std::nullopt);

    // Closes both directions of the connection.
    void shutdown();

    struct State;

private:
    explicit ReplyStream(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The message of an error reply's body: its "message" when it is a JSON
// object that has one ("no message" when that is blank), else its first 200
// bytes without trailing white space, else "no message". Never empty.
[[nodiscard]] std::string error_reply_message(std::string_view body);

}  // namespace tamber_worker::docker
