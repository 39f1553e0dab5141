// Following a container's log as it grows: GET /containers/{id}/logs with
// follow=true, read frame by frame until the container's output ends.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "docker/engine_api.hpp"

namespace tamber_worker::docker {

// A frame longer than this is handed on in pieces of this size, so that a
// daemon announcing a huge frame cannot make the worker hold it whole.
inline constexpr std::size_t kMaxLogFrameBytes = 16u << 20;

// Splits the bytes of a followed log into frames as they arrive: the
// multiplexed form (8-byte header, payload) when the stream has it, else
// every arriving piece is a frame of its own (a container with a terminal).
class LogFrameReader {
public:
    // `multiplexed`: what the reply's content type says; none when it does not
    // tell (older engines), and then the first bytes decide.
    explicit LogFrameReader(std::optional<bool> multiplexed) : multiplexed_(multiplexed) {}

    // Adds received bytes; calls `on_frame` with each whole frame's payload.
    void feed(std::string_view bytes, const std::function<void(std::string)>& on_frame);
    // The end of the stream: what arrived of a frame cut short is passed on.
    void finish(const std::function<void(std::string)>& on_frame);

private:
    std::optional<bool> multiplexed_;
    std::string pending_;
};

// Follows the log of container `id` (stdout and stderr, since 0, no
// timestamps, the last `tail` lines first, passed on as given) and calls
// `on_frame` for each frame's payload in arrival order. Returns once the log
// ends: nothing, or the error that ended it (an error answer reads "Docker
// responded with status code {}: {}"). Observes cancellation.
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>> follow_container_log(
    const DockerClient& client, std::string id, std::int64_t tail, std::function<void(std::string)> on_frame);

}  // namespace tamber_worker::docker
