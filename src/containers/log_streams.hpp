// Following container logs live for the controller: cmd:log_stream_start
// starts one task per stream that follows the container's log through the
// Docker Engine and sends the output in batches as "worker:log_chunk" events
// (at most about two a second, sooner once 64 KiB wait); cmd:log_stream_stop
// cancels one. At most 32 streams run in a session.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/task.hpp"
#include "docker/engine_api.hpp"
#include "router/module.hpp"
#include "util/json.hpp"

namespace tamber_worker::containers {

inline constexpr std::size_t kMaxLogStreams = 32;

struct LogChunkTiming {
    // A batch goes out when the previous one is this old and output waits.
    std::chrono::milliseconds interval{500};
    // ...or at once when this much output waits.
    std::size_t threshold = 65536;
};

// The output of one stream waiting to be sent.
class LogChunkBatcher {
public:
    using Clock = std::chrono::steady_clock;

    LogChunkBatcher(Clock::time_point started, LogChunkTiming timing = {}) : last_send_(started), timing_(timing) {}

    void append(std::string_view bytes) { buffer_.append(bytes); }
    // Bytes that a batch would send now: a character cut at the end of the
    // buffer waits for its remaining bytes.
    [[nodiscard]] std::size_t ready_bytes() const;
    [[nodiscard]] Clock::time_point last_send() const { return last_send_; }
    // Whether a frame just appended makes a batch due.
    [[nodiscard]] bool due(Clock::time_point now) const;

    struct Batch {
        std::uint64_t seq = 0;
        std::string data;
    };
    // The ready bytes as text (invalid UTF-8 replaced by U+FFFD) under the next
    // sequence number; `final` takes everything, a cut character included.
    [[nodiscard]] Batch take(Clock::time_point now, bool final);

private:
    std::string buffer_;
    Clock::time_point last_send_;
    LogChunkTiming timing_;
    std::uint64_t next_seq_ = 0;
};

// The running streams of a session, by the controller's stream id.
class LogStreamRegistry {
public:
    // Starts a stream's task through `start` (given the entry's serial) and
    // registers it. A stream already registered under the id is cancelled and
    // replaced; "too many log streams" when 32 others run.
    [[nodiscard]] std::expected<void, std::string> start(
        const std::string& stream_id, const std::function<core::TaskHandle(std::uint64_t serial)>& start);
    // Cancels the stream of the id; false when none is registered.
    bool stop(std::string_view stream_id);
    // A task's own end: its entry goes, unless another task has taken the id since.
    void ended(std::string_view stream_id, std::uint64_t serial);
    [[nodiscard]] std::size_t size() const;

private:
    struct Entry {
        std::uint64_t serial = 0;
        core::TaskHandle task;
    };
    mutable std::mutex mutex_;
    std::map<std::string, Entry, std::less<>> entries_;
    std::uint64_t next_serial_ = 0;
};

// cmd:log_stream_start with the module's Docker client (or why it has none).
[[nodiscard]] router::CommandResult start_log_stream(
    const std::expected<docker::DockerClient, router::CommandError>& client, const json::Value& payload,
    const std::shared_ptr<LogStreamRegistry>& registry, std::shared_ptr<const router::ModuleContext> context,
    LogChunkTiming timing = {});

// cmd:log_stream_stop.
[[nodiscard]] router::CommandResult stop_log_stream(const json::Value& payload, LogStreamRegistry& registry);

}  // namespace tamber_worker::containers
