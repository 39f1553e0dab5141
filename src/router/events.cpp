#include "router/events.hpp"

#include <mutex>
#include <unordered_set>

#include "util/log.hpp"
#include "router/module.hpp"
#include "router/model_inventory.hpp"
#include "util/blocking.hpp"

namespace tamber_worker::router {

namespace {

const log::Target events_logger{"tamber_worker::module"};

// Wire forms of the events whose flag is written only when set.
struct ImagesEventWire {
    std::string node_id;
    std::vector<LocalImage> images;
    std::optional<bool> truncated;
};

struct HandoverCompleteWire {
    std::string node_id;
    std::string generation;
    std::optional<bool> aborted;
    std::uint64_t systemd_barrier_failures = 0;
};

std::optional<bool> only_true(bool flag) { return flag ? std::optional<bool>(true) : std::nullopt; }

}  // namespace

}  // namespace tamber_worker::router

namespace tamber_worker::json {

template <>
struct Codec<router::ImagesEventWire> : RecordCodec<router::ImagesEventWire> {
    using T = router::ImagesEventWire;
    static constexpr std::string_view name = "struct ImagesEvent";
    static constexpr auto fields = std::tuple{
        required("nodeId", &T::node_id),
        required("images", &T::images),
        optional("truncated", &T::truncated).omitted_when_none(),
    };
};

template <>
struct Codec<router::HandoverCompleteWire> : RecordCodec<router::HandoverCompleteWire> {
    using T = router::HandoverCompleteWire;
    static constexpr std::string_view name = "struct HandoverComplete";
    static constexpr auto fields = std::tuple{
        required("nodeId", &T::node_id),
        required("generation", &T::generation),
        optional("aborted", &T::aborted).omitted_when_none(),
        required("systemdBarrierFailures", &T::systemd_barrier_failures),
    };
};

}  // namespace tamber_worker::json

namespace tamber_worker::router {

void send_message(const OutboundSender& sender, protocol::WsMessage message, std::string_view full_warning) {
    std::string type = message.type;
    if (sender.try_send(std::move(message)) == SendOutcome::Full) {
        events_logger.warn(full_warning, {{"event", type}});
    }
}

void send_event(const OutboundSender& sender, std::string type, json::Value payload, std::string_view full_warning) {
    send_message(sender, protocol::outbound_message(std::move(type), std::move(payload)), full_warning);
}

boost::asio::awaitable<void> send_command_response(const OutboundSender& sender, CommandResponse response) {
    const std::string request_id = response.request_id;
    auto message = protocol::outbound_message(std::string(kCommandResponseType), json::write(response));
    const SendOutcome outcome = co_await sender.send_reply(std::move(message));
    if (outcome == SendOutcome::Full) {
        // The controller will wait for this reply in vain; make that visible.
        events_logger.error("outbound WS channel full — dropping command response",
                     {{"event", std::string(kCommandResponseType)}, {"requestId", request_id}});
    }
}

void emit_activity_event(const OutboundSender& sender, const protocol::ActivityEvent& event) {
    protocol::WsMessage message;
    try {
        message = event.to_value();
    } catch (...) {
        return;
    }
    send_message(sender, std::move(message));
}

void emit_images_event(const OutboundSender& sender, std::string type, const ImagesEvent& event) {
    send_record(sender, std::move(type), ImagesEventWire{event.node_id, event.images, only_true(event.truncated)});
}

void emit_container_event(const OutboundSender& sender, const ContainerEvent& event) {
    send_record(sender, std::string(kContainerEventType), event);
}

void emit_handover_complete(const OutboundSender& sender, const HandoverComplete& event) {
    send_record(sender, std::string(kHandoverCompleteType),
                HandoverCompleteWire{event.node_id, event.generation, only_true(event.aborted),
                                     event.systemd_barrier_failures});
}

void emit_benchmark_progress(const OutboundSender& sender, const BenchmarkProgress& event) {
    send_record(sender, std::string(kBenchmarkProgressType), event);
}

void emit_benchmark_complete(const OutboundSender& sender, json::Value result) {
    send_event(sender, std::string(kBenchmarkCompleteType), std::move(result));
}

namespace {

struct InventoryChange {
    router::InventorySnapshot before;
    router::InventorySnapshot after;
};

// One models refresh at a time in the process: the before/scan/after sequence
// must not interleave with another refresh, or both would report the same
// change (or diff against each other's half of it).
std::mutex& models_refresh_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::unordered_set<std::string> signatures_of(const std::vector<json::Value>& entries) {
    std::unordered_set<std::string> signatures;
    for (const json::Value& entry : entries) {
        if (auto signature = router::inventory_entry_signature(entry)) signatures.insert(std::move(*signature));
    }
    return signatures;
}

bool absent_from(const json::Value& entry, const std::unordered_set<std::string>& others) {
    const auto signature = router::inventory_entry_signature(entry);
    return signature && !others.contains(*signature);
}

std::optional<std::string> text_member(const json::Value& entry, const char* key) {
    const auto member = entry.find(key);
    if (member == entry.end() || !member->is_string()) return std::nullopt;
    return member->get<std::string>();
}

// The event for a change, or none when nothing changed.
std::optional<ModelsEvent> models_event_for(const InventoryChange& change, std::string node_id, std::string reason) {
    const auto before = signatures_of(change.before.entries);
    const auto after = signatures_of(change.after.entries);

    std::vector<json::Value> added;
    for (const json::Value& entry : change.after.entries) {
        if (absent_from(entry, before)) added.push_back(entry);
    }
    std::vector<RemovedModel> removed;
    for (const json::Value& entry : change.before.entries) {
        if (absent_from(entry, after)) {
            removed.push_back({*text_member(entry, "hfRepo"), text_member(entry, "revision"), text_member(entry, "disk")});
        }
    }
    if (added.empty() && removed.empty() && change.before.truncated == change.after.truncated) return std::nullopt;
    if (reason == "external" && added.empty()) reason = "removed";

    ModelsEvent event;
    event.node_id = std::move(node_id);
    if (!added.empty()) event.added = std::move(added);
    if (!removed.empty()) event.removed = std::move(removed);
    event.reason = std::move(reason);
    event.truncated = change.after.truncated;
    return event;
}

}  // namespace

boost::asio::awaitable<void> emit_models_event(const ModuleContext& context, std::string reason) {
    const std::shared_ptr<router::ModelInventory> inventory = context.inventory;
    if (!inventory) co_return;
    const std::filesystem::path manifest_path = context.manifest_path;
    // The scan walks the cache disks: it runs on the blocking pool, where
    // waiting for the refresh lock is harmless too. The job captures by
    // reference only: g++ 12 destroys the job object twice on its way through
    // co_await and co_spawn, which only a trivially destructible job survives.
    auto refresh = [&inventory, &manifest_path] {
        std::lock_guard lock(models_refresh_mutex());
        InventoryChange result;
        result.before = inventory->latest_snapshot();
        try {
            inventory->rescan(manifest_path);
        } catch (...) {
            // A failed scan leaves the snapshot as it was: nothing to report.
        }
        result.after = inventory->latest_snapshot();
        return result;
    };
    // A session ending meanwhile waits for the scan rather than tearing it apart.
    InventoryChange change = co_await util::run_blocking(context.blocking.get(), std::move(refresh));
    if (auto event = models_event_for(change, context.node_id, std::move(reason))) {
        send_record(context.outbound, std::string(kModelsEventType), *event);
    }
}

}  // namespace tamber_worker::router
