#include "docker/log_follow.hpp"

#include <algorithm>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>

#include "docker/log_stream.hpp"
#include "docker/reply_stream.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::docker {

namespace {

namespace asio = boost::asio;

constexpr std::size_t kHeaderBytes = 8;
// An error answer's body is read up to this size for its message.
constexpr std::size_t kMaxErrorBodyBytes = 64 * 1024;

unsigned char byte_at(std::string_view bytes, std::size_t index) { return static_cast<unsigned char>(bytes[index]); }

// Whether the bytes begin like a frame header (stream 0, 1 or 2, then three
// zero bytes); none while too few bytes have arrived to tell.
std::optional<bool> starts_like_header(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size() && i < 4; ++i) {
        const unsigned char value = byte_at(bytes, i);
        if (i == 0 ? value > 2 : value != 0) return false;
    }
    if (bytes.size() < 4) return std::nullopt;
    return true;
}


}  // namespace

void LogFrameReader::feed(std::string_view bytes, const std::function<void(std::string)>& on_frame) {
    pending_.append(bytes);
    if (!multiplexed_) {
        multiplexed_ = starts_like_header(pending_);
        if (!multiplexed_) return;
    }
    if (!*multiplexed_) {
        if (!pending_.empty()) on_frame(std::exchange(pending_, {}));
        return;
    }
    // Frames are taken from an advancing offset and the taken bytes dropped
    // once at the end: many small frames in one piece cost no more than their
    // bytes.
    std::size_t start = 0;
    const auto rest = [&] { return std::string_view(pending_).substr(start); };
    while (pending_.size() - start >= kHeaderBytes) {
        if (starts_like_header(rest()) != true) {
            // Not a frame after all: the rest is passed on as it is.
            multiplexed_ = false;
            on_frame(std::string(rest()));
            pending_.clear();
            return;
        }
        const std::size_t length = (std::size_t{byte_at(rest(), 4)} << 24) | (std::size_t{byte_at(rest(), 5)} << 16) |
                                   (std::size_t{byte_at(rest(), 6)} << 8) | std::size_t{byte_at(rest(), 7)};
        if (length > kMaxLogFrameBytes && pending_.size() - start >= kHeaderBytes + kMaxLogFrameBytes) {
            // A huge frame goes on in pieces; the header keeps what is left.
            on_frame(std::string(rest().substr(kHeaderBytes, kMaxLogFrameBytes)));
            pending_.erase(start + kHeaderBytes, kMaxLogFrameBytes);
            const std::size_t left = length - kMaxLogFrameBytes;
            for (int i = 0; i < 4; ++i) pending_[start + 4 + i] = static_cast<char>((left >> (24 - 8 * i)) & 0xFF);
            continue;
        }
        if (pending_.size() - start < kHeaderBytes + length) break;
        on_frame(std::string(rest().substr(kHeaderBytes, length)));
        start += kHeaderBytes + length;
    }
    pending_.erase(0, start);
}

void LogFrameReader::finish(const std::function<void(std::string)>& on_frame) {
    if (multiplexed_ == true) {
        if (pending_.size() > kHeaderBytes) on_frame(pending_.substr(kHeaderBytes));
    } else if (!pending_.empty()) {
        on_frame(pending_);
    }
    pending_.clear();
}

asio::awaitable<std::optional<std::string>> follow_container_log(const DockerClient& client, std::string id,
                                                                 std::int64_t tail,
                                                                 std::function<void(std::string)> on_frame) {
    // Escaped like every other container path: the id comes from the
    // controller, and a NUL, blank or line break must not reach the request line.
    const std::string target =
        fmt::format("/containers/{}/logs?follow=true&stdout=true&stderr=true&since=0&timestamps=false&tail={}",
                    boost::urls::encode(id, boost::urls::unreserved_chars), tail);
    // Opening the log is bounded; following it is not.
    auto reply = co_await ReplyStream::open(client, "GET", target);
    if (!reply) {
        const ReplyStreamError& failure = reply.error();
        switch (failure.step) {
            case ReplyStreamError::Step::connect:
                co_return fmt::format("cannot connect to the Docker Engine at {}: {}", client.socket_path().string(),
                                      failure.error.message());
            case ReplyStreamError::Step::send:
                co_return fmt::format("Docker Engine request {} failed while sending: {}", target,
                                      failure.error.message());
            case ReplyStreamError::Step::read_head:
                co_return fmt::format("Docker Engine request {} failed while reading the reply: {}", target,
                                      failure.error.message());
        }
    }
    std::optional<bool> multiplexed;
    if (reply->header("Content-Type") == kMultiplexedStreamType) multiplexed = true;

    std::string error_body;
    LogFrameReader frames(multiplexed);
    for (;;) {
        auto arrived = co_await reply->read_some();
        if (!arrived) {
            if (!reply->success()) break;
            co_return fmt::format("the log stream of {} failed: {}", id, arrived.error().message());
        }
        if (!*arrived) break;
        if (!reply->success()) {
            error_body.append(std::string_view(**arrived).substr(
                0, kMaxErrorBodyBytes - std::min(kMaxErrorBodyBytes, error_body.size())));
        } else {
            frames.feed(**arrived, on_frame);
        }
    }
    frames.finish(on_frame);
    if (!reply->success()) {
        co_return fmt::format("Docker responded with status code {}: {}", reply->status(),
                              error_reply_message(error_body));
    }
    co_return std::nullopt;
}

}  // namespace tamber_worker::docker
