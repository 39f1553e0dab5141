/*
 * Turns byte counts and phase changes of one operation into activity records on the outbound
 * queue. advance adds to the shared counters under the lock, decides there whether an event is
 * due, and hands a snapshot to emit with the lock released; emit builds the record and passes it
 * to send_activity_event. The names, sender and clock are set in the constructor and only read
 * afterwards, so emit needs no lock, while the mutex guards the two counters and the two times.
 */
#include "transfer/activity_progress.hpp"

#include <cmath>
#include <limits>
#include <mutex>

#include "router/events.hpp"
#include "router/module.hpp"
#include "util/saturating.hpp"

namespace tamber_worker::transfer {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

}  // namespace

struct ActivityProgress::State {
    router::OutboundSender sender;
    std::string node_id;
    std::string operation_id;
    std::string kind;
    std::string name;
    Clock clock;

    std::mutex mutex;
    // Bytes since window_start, cleared together with it when a rate is computed; total_bytes is
    // never cleared.
    std::uint64_t window_bytes = 0;
    std::uint64_t total_bytes = 0;
    SteadyTime last_emit;
    SteadyTime window_start;
};

void send_activity_event(const router::OutboundSender& sender, std::string node_id,
                         std::optional<std::string> operation_id, std::optional<protocol::Activity> activity) {
    const protocol::ActivityEvent event{std::move(node_id), std::move(operation_id), std::move(activity)};
    protocol::WsMessage message;
    try {
        message = event.to_value();
    } catch (...) {
        return;
    }
    router::send_message(sender, std::move(message), router::kActivityQueueFullWarning);
}

ActivityProgress::ActivityProgress(router::OutboundSender sender, std::string node_id, std::string operation_id,
                                   std::string kind, std::string name, Clock clock)
    : state_(std::make_shared<State>()) {
    state_->sender = std::move(sender);
    state_->node_id = std::move(node_id);
    state_->operation_id = std::move(operation_id);
    state_->kind = std::move(kind);
    state_->name = std::move(name);
    state_->clock = std::move(clock);
    // Both times start at one reading, so the first byte event comes no sooner than a second after
    // construction. The clock must hold a callable, since an empty std::function throws here.
    state_->last_emit = state_->window_start = state_->clock();
}

ActivityProgress ActivityProgress::create(const router::ModuleContext& context, std::string operation_id,
                                          std::string kind, std::string name) {
    return ActivityProgress(context.outbound, context.node_id, std::move(operation_id), std::move(kind),
                            std::move(name));
}

ActivityProgress ActivityProgress::new_model(const router::ModuleContext& context, std::string operation_id,
                                             std::string name) {
    return create(context, std::move(operation_id), "model", std::move(name));
}

void ActivityProgress::advance(std::string_view detail, std::uint64_t bytes, std::uint64_t expected) const {
    if (bytes == 0) return;
    std::pair<std::uint64_t, std::uint64_t> progress;
    std::optional<std::uint64_t> rate;
    {
        const std::lock_guard lock(state_->mutex);
        state_->total_bytes = util::saturating_add(state_->total_bytes, bytes);
        state_->window_bytes = util::saturating_add(state_->window_bytes, bytes);
        const SteadyTime now = state_->clock();
        // The bytes are already counted at this point, so a call that sends nothing still shows up
        // in the next event's total and rate.
        if (now - state_->last_emit < std::chrono::seconds(1)) return;
        const double window = std::chrono::duration<double>(now - state_->window_start).count();
        state_->last_emit = now;
        if (window >= 0.25) {
            // For example, 3,000,000 bytes over a window of 1.5 seconds give 2,000,000 bytes a
            // second.
            rate = util::saturating_from_double(static_cast<double>(state_->window_bytes) / window);
            state_->window_start = now;
            state_->window_bytes = 0;
        }
        // With 120 bytes counted and 100 expected, the event says 100 of 100; the counter itself
        // keeps 120.
        progress = {std::min(expected, state_->total_bytes), expected};
    }
    emit(detail, progress, rate);
}

void ActivityProgress::emit(std::string_view detail, std::optional<std::pair<std::uint64_t, std::uint64_t>> progress,
                            std::optional<std::uint64_t> bytes_per_second) const {
    protocol::Activity activity;
    activity.kind = state_->kind;
    activity.name = state_->name;
    activity.detail = std::string(detail);
    if (progress) {
        activity.total_bytes = progress->second;
        activity.transferred_bytes = progress->first;
    }
    activity.bytes_per_second = bytes_per_second;
    activity.updated_at = protocol::unix_now_ms();
    send_activity_event(state_->sender, state_->node_id, state_->operation_id, std::move(activity));
}

void ActivityProgress::emit_detail(std::string_view detail) const {
    {
        const std::lock_guard lock(state_->mutex);
        // Only last_emit moves: window_start and window_bytes stay, so the next rate also covers
        // the time and bytes from before this phase.
        state_->last_emit = state_->clock();
    }
    emit(detail, std::nullopt, std::nullopt);
}

std::uint64_t ActivityProgress::total_bytes() const {
    const std::lock_guard lock(state_->mutex);
    return state_->total_bytes;
}

}  // namespace tamber_worker::transfer
