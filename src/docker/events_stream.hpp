// The Docker Engine's stream of container events: one subscription read
// message by message until the daemon ends it.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "docker/engine_api.hpp"
#include "util/json.hpp"
#include "util/line_buffer.hpp"

namespace tamber_worker::docker {

// The longest event message accepted; a longer line ends the subscription.
inline constexpr std::size_t kMaxEventMessageBytes = 1 << 20;

// Splits the bytes of the events stream into messages as they arrive, at a
// cost linear in the bytes: blank lines are passed over, a line that does not
// read as JSON is skipped.
class EventsReader {
public:
    // The messages completed by these bytes, or the reason the stream cannot
    // go on (a line longer than the longest message).
    [[nodiscard]] std::expected<std::vector<json::Value>, std::string> feed(std::string_view bytes);

private:
    util::LineBuffer lines_;
};

// Subscribes to GET /events for containers and hands each message that reads
// as JSON to `on_event`, one after another (the next is read only once the
// handler is done); a line that does not read is skipped. Returns when the
// stream ends for whatever reason (also when it could not be opened), with
// the reason.
[[nodiscard]] boost::asio::awaitable<std::string> stream_container_events(
    const DockerClient& client, std::function<boost::asio::awaitable<void>(json::Value)> on_event);

}  // namespace tamber_worker::docker
