// Progress of one long local operation (hashing weights, linking a model from
// another cache, pulling an engine image, importing a folder), reported to the
// controller as "worker:activity" events. Byte updates send at most one event
// a second, with the rate over the bytes since the last one; a new phase
// (`emit_detail`) is announced at once. Events never wait: a full queue drops
// them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "protocol/telemetry.hpp"
#include "router/outbound_queue.hpp"

namespace tamber_worker::router {
struct ModuleContext;
}

namespace tamber_worker::transfer {

// Puts one "worker:activity" event on the queue without waiting: dropped with
// a WARN when the queue is full, silently when the session has ended or the
// record cannot be written. No activity is written as null.
void send_activity_event(const router::OutboundSender& sender, std::string node_id,
                         std::optional<std::string> operation_id, std::optional<protocol::Activity> activity);

// Cheap to copy; copies share the counters, so the tasks and blocking jobs of
// one operation may all report through it.
class ActivityProgress {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    ActivityProgress(router::OutboundSender sender, std::string node_id, std::string operation_id, std::string kind,
                     std::string name, Clock clock = [] { return std::chrono::steady_clock::now(); });

    // `kind` is "model" or "image".
    [[nodiscard]] static ActivityProgress create(const router::ModuleContext& context, std::string operation_id,
                                                 std::string kind, std::string name);
    [[nodiscard]] static ActivityProgress new_model(const router::ModuleContext& context, std::string operation_id,
                                                    std::string name);

    // Counts `bytes` processed and, when a second has passed since the last
    // event, sends the total (at most `expected`) with the recent rate.
    void advance(std::string_view detail, std::uint64_t bytes, std::uint64_t expected) const;
    // Sends one record at once: (done, expected) when given, the rate when given.
    void emit(std::string_view detail, std::optional<std::pair<std::uint64_t, std::uint64_t>> progress,
              std::optional<std::uint64_t> bytes_per_second) const;
    // Announces a new phase at once and holds the next byte update back for a second.
    void emit_detail(std::string_view detail) const;

    [[nodiscard]] std::uint64_t total_bytes() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tamber_worker::transfer
