// The name under which a started engine serves its model, as its OpenAI-style
// model list gives it. The launch reports it to the controller; an engine
// that does not answer, or answers in another shape, has no known name.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace tamber_worker::engine {

// Bound on the whole model-list request.
inline constexpr std::chrono::seconds kServedModelProbeTimeout{5};
// A model list larger than this is not read.
inline constexpr std::uint64_t kMaxModelListBytes = 4u << 20;

// The text "id" of the first element of the "data" array of a model list;
// none for any other shape (no JSON, empty list, a number as id ...).
[[nodiscard]] std::optional<std::string> served_model_name_from_body(std::string_view body);

// One plain-HTTP GET of "/v1/models" at host:port, no retry: the served name
// from a 2xx reply, none for every other outcome (refused, too slow, another
// status, a body of another shape).
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>> probe_served_model_name(
    std::string host, std::uint16_t port, std::chrono::steady_clock::duration timeout = kServedModelProbeTimeout);

}  // namespace tamber_worker::engine
