/*
 * Follows container logs and sends them to the controller as batched chunk events. A start command
 * registers a task under the stream id; that task spawns a reader on its own executor, which
 * queues frames and wakes it through a timer. The task gathers the frames into batches until the
 * log ends, the outbound queue closes or it is cancelled. The registry, guarded by its mutex, ties
 * together start, stop and a task's own end, and its serial numbers keep a finished task from
 * removing its successor's entry.
 */
#include "containers/log_streams.hpp"

#include <deque>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "docker/log_follow.hpp"
#include "protocol/container_commands.hpp"
#include "router/events.hpp"
#include "util/json_record.hpp"
#include "util/utf8.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::containers {

namespace asio = boost::asio;
using router::CommandError;
using router::CommandResult;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kLogChunkEvent = "worker:log_chunk";

// What the log reader hands the stream task: a frame's payload, or the end
// of the log (with the error that ended it, if any).
struct LogEnd {
    // Empty when the log ended without an error; otherwise it becomes the "error" of the final
    // chunk.
    std::optional<std::string> error;
};
using LogItem = std::variant<std::string, LogEnd>;

// Shared by a stream task and its log reader, which run on the same strand:
// the reader queues what it reads and wakes the task by cancelling its timer.
struct StreamExchange {
    explicit StreamExchange(const asio::any_io_executor& executor) : wake(executor) {}

    // In the order read, with LogEnd last, so the final chunk cannot overtake output that is still
    // queued.
    std::deque<LogItem> items;
    // Cancelling reaches only a wait that is already pending. Nothing is lost by that: the task
    // finds the queue empty and begins its wait without suspending in between, so on one strand no
    // push can slip in there.
    asio::steady_timer wake;
    asio::cancellation_signal stop_reader;
    // Set when the stream task ends: a reader that had not started yet by
    // then does not start at all.
    bool stopped = false;

    void push(LogItem item) {
        items.push_back(std::move(item));
        wake.cancel();
    }
};

// The arguments are taken by value because the reader runs detached: its frame keeps the client
// and the exchange alive even after the stream task has gone.
asio::awaitable<void> read_container_log(std::shared_ptr<StreamExchange> exchange, docker::DockerClient client,
                                         std::string container_id, std::int64_t tail) {
    if (exchange->stopped) co_return;
    auto following = docker::follow_container_log(client, std::move(container_id), tail,
                                                   [exchange](std::string frame) { exchange->push(std::move(frame)); });
    std::optional<std::string> error = co_await std::move(following);
    // Pushed after a normal end too, since LogEnd is what makes the task send its "eof" chunk.
    exchange->push(LogEnd{std::move(error)});
}

struct LogStreamParams {
    docker::DockerClient client;
    std::string container_id;
    std::string stream_id;
    std::int64_t tail = 0;
    // The number the registry stored this run under; ended() removes the entry only if it still
    // matches.
    std::uint64_t serial = 0;
    // Weak, so a running stream does not keep the registry alive; a stream that outlives it just
    // skips the removal.
    std::weak_ptr<LogStreamRegistry> registry;
    std::shared_ptr<const router::ModuleContext> context;
    LogChunkTiming timing;
};

void emit_log_chunk(const router::ModuleContext& context, const std::string& stream_id, LogChunkBatcher::Batch batch,
                    bool eof, const std::optional<std::string>& error) {
    json::Value payload = json::Value::object();
    payload["nodeId"] = context.node_id;
    payload["streamId"] = stream_id;
    payload["seq"] = batch.seq;
    payload["data"] = std::move(batch.data);
    // An ordinary chunk has neither "eof" nor "error"; the final one may have empty data.
    if (eof) payload["eof"] = true;
    if (error) payload["error"] = *error;
    router::send_event(context.outbound, std::string(kLogChunkEvent), std::move(payload));
}

// The stream task: batches the container's output into chunks until the log
// ends, the session's queue closes, or the task is cancelled (then without a
// final chunk).
asio::awaitable<void> stream_container_logs(LogStreamParams params) {
    const auto executor = co_await asio::this_coro::executor;
    auto exchange = std::make_shared<StreamExchange>(executor);
    // Nobody awaits the reader: its outcome arrives in the queue as a LogEnd, and the bound slot
    // lets the task end it early.
    asio::co_spawn(executor, read_container_log(exchange, params.client, params.container_id, params.tail),
                   asio::bind_cancellation_slot(exchange->stop_reader.slot(), asio::detached));
    // However this task ends, the reader goes with it.
    struct StopReader {
        // A reference is enough: the shared pointer is declared earlier in the same frame and so
        // is destroyed after this guard.
        StreamExchange& exchange;
        ~StopReader() {
            exchange.stopped = true;
            exchange.stop_reader.emit(asio::cancellation_type::terminal);
        }
    } stop_reader{*exchange};

    const router::ModuleContext& context = *params.context;
    // The interval counts from the start, so a first frame after 100 ms waits another 400 ms under
    // the default timing, unless the threshold is reached sooner.
    LogChunkBatcher batcher(Clock::now(), params.timing);
    const auto send = [&](bool final, const std::optional<std::string>& error) {
        emit_log_chunk(context, params.stream_id, batcher.take(Clock::now(), final), final, error);
    };
    bool ended = false;
    while (!ended) {
        while (!exchange->items.empty() && !ended) {
            LogItem item = std::move(exchange->items.front());
            exchange->items.pop_front();
            if (auto* frame = std::get_if<std::string>(&item)) {
                batcher.append(*frame);
                // Asked after each frame, so a backlog drained in one go is still cut into several
                // chunks instead of one huge one.
                if (batcher.due(Clock::now())) {
                    send(false, std::nullopt);
                    ended = context.outbound.is_closed();
                }
            } else {
                send(true, std::get<LogEnd>(item).error);
                ended = true;
            }
        }
        if (ended) break;

        // With nothing to send the task sleeps a full interval, otherwise the rest of the current
        // one: at 500 ms, with the last batch 180 ms ago, that is 320 ms. An overdue batch gives
        // zero, not a negative time.
        const Clock::duration timeout = batcher.ready_bytes() == 0
                                            ? Clock::duration(params.timing.interval)
                                            : std::max(Clock::duration::zero(),
                                                       batcher.last_send() + params.timing.interval - Clock::now());
        exchange->wake.expires_after(timeout);
        auto [woken] = co_await exchange->wake.async_wait(asio::as_tuple(asio::use_awaitable));
        // A push and a cancellation of this task both abort the wait and look alike in `woken`, so
        // the cancellation state must be asked first. Leaving here skips ended(): stop() and a
        // replacing start() have already taken the entry out.
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
        if (woken) continue;  // the reader has something
        if (batcher.ready_bytes() > 0) send(false, std::nullopt);
        // Checked even when nothing was sent, so the stream of a silent container also notices a
        // closed session.
        ended = context.outbound.is_closed();
    }
    if (auto registry = params.registry.lock()) registry->ended(params.stream_id, params.serial);
}

}  // namespace

// If the buffer holds "ab" and the first two bytes of a three-byte character, two of its four
// bytes are ready.
std::size_t LogChunkBatcher::ready_bytes() const { return buffer_.size() - util::utf8_incomplete_suffix(buffer_); }

bool LogChunkBatcher::due(Clock::time_point now) const {
    return now - last_send_ >= timing_.interval || buffer_.size() >= timing_.threshold;
}

LogChunkBatcher::Batch LogChunkBatcher::take(Clock::time_point now, bool final) {
    // A character whose last bytes are still on their way is kept whole for
    // the next batch instead of being cut into two replacement characters.
    const std::size_t ready = final ? buffer_.size() : ready_bytes();
    // The view points into buffer_, so the text is made before the erase. Replacement characters
    // can change the length, which is why the erase counts `ready` and not the size of the text.
    Batch batch{.seq = next_seq_++, .data = util::utf8_lossy(std::string_view(buffer_).substr(0, ready))};
    buffer_.erase(0, ready);
    last_send_ = now;
    return batch;
}

// Check, spawn and registration share one lock, so a task that ends at once on another thread
// waits in ended() until its entry exists, instead of leaving a dead one behind. The mutex is not
// recursive: `start` must not call back into the registry.
std::expected<void, std::string> LogStreamRegistry::start(
    const std::string& stream_id, const std::function<core::TaskHandle(std::uint64_t serial)>& start) {
    core::TaskHandle replaced;
    {
        std::lock_guard lock(mutex_);
        const auto found = entries_.find(stream_id);
        // Only a new id counts against the limit; replacing a stream works even when the registry
        // is full.
        if (found == entries_.end() && entries_.size() >= kMaxLogStreams) {
            return std::unexpected(std::string("too many log streams"));
        }
        const std::uint64_t serial = ++next_serial_;
        Entry entry{.serial = serial, .task = start(serial)};
        if (found != entries_.end()) {
            // A stream started again under its id replaces the earlier one,
            // which would otherwise go on unseen and unstoppable.
            replaced = std::exchange(found->second, std::move(entry)).task;
        } else {
            entries_.emplace(stream_id, std::move(entry));
        }
    }
    // Aborted after the lock is released, so that the mutex is not held while the old task is
    // being cancelled.
    replaced.abort();
    return {};
}

// The entry goes before the cancel, so the id is free at once. True means that a stream was
// registered, not that its task has already finished.
bool LogStreamRegistry::stop(std::string_view stream_id) {
    core::TaskHandle task;
    {
        std::lock_guard lock(mutex_);
        const auto found = entries_.find(stream_id);
        if (found == entries_.end()) return false;
        task = std::move(found->second.task);
        entries_.erase(found);
    }
    task.abort();
    return true;
}

// If serial 4 was replaced by serial 5 under the same id, a late call with 4 finds 5 and leaves
// the entry alone.
void LogStreamRegistry::ended(std::string_view stream_id, std::uint64_t serial) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(stream_id);
    if (found != entries_.end() && found->second.serial == serial) entries_.erase(found);
}

std::size_t LogStreamRegistry::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

// Replies once the task is registered. A failure to follow the log comes later, as the error of
// the final chunk.
CommandResult start_log_stream(const std::expected<docker::DockerClient, CommandError>& client,
                               const json::Value& payload, const std::shared_ptr<LogStreamRegistry>& registry,
                               std::shared_ptr<const router::ModuleContext> context, LogChunkTiming timing) {
    // Without a Docker Engine even an unreadable payload gets this answer.
    if (!client) return std::unexpected(client.error());
    auto request = json::read<protocol::docker::LogStreamStartPayload>(payload);
    if (!request) return std::unexpected(CommandError::bad_payload(request.error().text()));
    auto started = registry->start(request->stream_id, [&](std::uint64_t serial) {
        const auto executor = context->executor;
        return core::spawn_task(executor, "log stream",
                                stream_container_logs(LogStreamParams{
                                    .client = *client,
                                    .container_id = request->container_id,
                                    .stream_id = request->stream_id,
                                    .tail = request->tail,
                                    .serial = serial,
                                    .registry = registry,
                                    .context = context,
                                    .timing = timing,
                                }));
    });
    if (!started) return std::unexpected(CommandError::message(std::move(started.error())));
    json::Value reply = json::Value::object();
    reply["started"] = true;
    return reply;
}

// An unknown id is no error: the reply says "stopped": false, as it does for a stream that has
// already ended by itself.
CommandResult stop_log_stream(const json::Value& payload, LogStreamRegistry& registry) {
    auto request = json::read<protocol::docker::LogStreamStopPayload>(payload);
    if (!request) return std::unexpected(CommandError::bad_payload(request.error().text()));
    json::Value reply = json::Value::object();
    reply["stopped"] = registry.stop(request->stream_id);
    return reply;
}

}  // namespace tamber_worker::containers
