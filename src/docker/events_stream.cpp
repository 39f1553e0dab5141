/*
 * Turns the engine's open-ended /events reply into JSON messages handed one by one to a callback.
 * The coroutine opens the subscription, then loops: each piece read from the reply goes to an
 * EventsReader, whose line buffer holds an unfinished line until a later piece completes it. A
 * refused, broken, oversized or ended stream comes back as a text, while a cancelled read leaves
 * as an exception from read_some.
 */
#include "docker/events_stream.hpp"

#include <fmt/format.h>

#include "docker/reply_stream.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::docker {

namespace {

namespace asio = boost::asio;

// The container filter, as the engine's query wants it: {"type":["container"]}.
constexpr std::string_view kEventsTarget = "/events?filters=%7B%22type%22%3A%5B%22container%22%5D%7D";

}  // namespace

std::expected<std::vector<json::Value>, std::string> EventsReader::feed(std::string_view bytes) {
    lines_.append(bytes);
    std::vector<json::Value> messages;
    while (const auto line = lines_.next_line()) {
        if (line->find_first_not_of(" \t\r") == std::string_view::npos) continue;
        if (auto message = json::parse(*line)) messages.push_back(std::move(*message));
    }
    // Measured after the complete lines are taken out, so only the unfinished tail counts, not
    // many short lines arriving together. A tail of exactly 1048576 bytes still passes.
    if (lines_.partial_bytes() > kMaxEventMessageBytes) return std::unexpected(std::string("an events message exceeded 1 MiB"));
    return messages;
}

asio::awaitable<std::string> stream_container_events(const DockerClient& client,
                                                     std::function<asio::awaitable<void>(json::Value)> on_event) {
    // Opening the subscription is bounded; the stream itself is not.
    auto opening = ReplyStream::open(client, "GET", std::string(kEventsTarget));
    auto reply = co_await std::move(opening);
    if (!reply) {
        const ReplyStreamError& failure = reply.error();
        // Each case returns. A new Step needs its own case, since leaving the switch would reach
        // reply->status() without a reply.
        switch (failure.step) {
            case ReplyStreamError::Step::connect:
                co_return fmt::format("cannot connect to the Docker Engine: {}", failure.error.message());
            case ReplyStreamError::Step::send:
                co_return fmt::format("sending the events request failed: {}", failure.error.message());
            case ReplyStreamError::Step::read_head:
                co_return fmt::format("reading the events reply failed: {}", failure.error.message());
        }
    }
    if (reply->status() != 200) co_return fmt::format("the events request was answered {}", reply->status());

    EventsReader reader;
    for (;;) {
        auto arrived = co_await reply->read_some();
        if (!arrived) co_return fmt::format("the events stream failed: {}", arrived.error().message());
        // An empty optional is the regular end of the body; errors were handled just above.
        if (!*arrived) break;
        auto messages = reader.feed(**arrived);
        if (!messages) co_return std::move(messages.error());
        for (auto& message : *messages) co_await on_event(std::move(message));
    }
    co_return std::string("the Docker Engine ended the events stream");
}

}  // namespace tamber_worker::docker
