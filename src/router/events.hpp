// Everything the worker tells the controller leaves through the session's
// outbound queue by one rule: wrap the payload in a message stamped now, try
// to queue it without waiting, and drop it when the queue is full (one WARN
// naming the event type) or closed (silently). No producer retries; the next
// event of the same kind carries newer state.
//
// Command replies are the exception: the controller waits for each one, so
// they may use the queue's reply reserve and wait a bounded time for room,
// and a reply that still cannot be queued is logged as an ERROR.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "router/outbound_queue.hpp"
#include "protocol/telemetry.hpp"
#include "util/json_record.hpp"

namespace tamber_worker::router {

struct ModuleContext;

inline constexpr std::string_view kQueueFullWarning = "outbound WS channel full — dropping event";
// The staging pipeline's own activity sender words its warning so.
inline constexpr std::string_view kActivityQueueFullWarning = "outbound WS channel full — dropping worker:activity event";

// The sending rule for an event whose payload is already a JSON value.
void send_event(const OutboundSender& sender, std::string type, json::Value payload,
                std::string_view full_warning = kQueueFullWarning);

// The sending rule for a message built by its record (e.g. `ActivityEvent::to_value`).
void send_message(const OutboundSender& sender, protocol::WsMessage message,
                  std::string_view full_warning = kQueueFullWarning);

// The sending rule for a payload record; a record that cannot be turned into
// JSON is dropped silently.
template <class Record>
void send_record(const OutboundSender& sender, std::string type, const Record& payload,
                 std::string_view full_warning = kQueueFullWarning) {
    json::Value value;
    try {
        value = json::write(payload);
    } catch (...) {
        return;
    }
    send_event(sender, std::move(type), std::move(value), full_warning);
}

// ---------------------------------------------------------------------------
// Payload records of the events

// The reply to every routed command.
struct CommandResponse {
    std::string request_id;  // "" when the command had none
    bool success = false;
    std::optional<json::Value> data;   // success only; may hold null
    std::optional<std::string> error;  // failure only
};

struct RemovedModel {
    std::string hf_repo;
    std::optional<std::string> revision;  // omitted when none
    std::optional<std::string> disk;      // omitted when none
};

struct ModelsEvent {
    std::string node_id;
    std::optional<std::vector<json::Value>> added;   // omitted when empty
    std::optional<std::vector<RemovedModel>> removed;  // omitted when empty
    std::string reason;
    bool truncated = false;
};

struct LocalImage {
    std::string ref;
    std::string image_id;
    std::uint64_t size_bytes = 0;
    std::optional<std::string> manifest_digest;  // omitted when unknown
};

struct ImagesEvent {
    std::string node_id;
    std::vector<LocalImage> images;
    // Set when the caller cut the list short; written only as true.
    bool truncated = false;
};

struct ContainerEvent {
    std::string node_id;
    std::string event;  // "started", "stopped", "died" or "oom"
    std::string container_id;
    std::string container_name;
};

struct HandoverComplete {
    std::string node_id;
    std::string generation;
    // Set by the abort finalisation; written only as true.
    bool aborted = false;
    std::uint64_t systemd_barrier_failures = 0;
};

struct BenchmarkEngine {
    std::string docker_container_id;
    std::uint16_t api_port = 0;
};

struct BenchmarkProgress {
    std::string node_id;
    std::int64_t benchmark_id = 0;
    std::int64_t result_id = 0;
    std::string phase;
    std::optional<std::uint64_t> concurrency;  // null when none applies
    std::optional<BenchmarkEngine> engine;     // omitted when no engine runs
};

inline constexpr std::string_view kCommandResponseType = "worker:command_response";
inline constexpr std::string_view kModelsEventType = "worker:models_event";
inline constexpr std::string_view kImagesEventType = "worker:images_event";
inline constexpr std::string_view kContainerEventType = "worker:container_event";
inline constexpr std::string_view kHandoverCompleteType = "worker:handover_complete";
inline constexpr std::string_view kBenchmarkProgressType = "worker:benchmark_progress";
inline constexpr std::string_view kBenchmarkCompleteType = "worker:benchmark_complete";

// ---------------------------------------------------------------------------
// Event builders

// Queues the reply to one command (see the file comment). Never fails; a
// closed queue (the session has ended) drops it silently.
boost::asio::awaitable<void> send_command_response(const OutboundSender& sender, CommandResponse response);

void emit_activity_event(const OutboundSender& sender, const protocol::ActivityEvent& event);

// Rescans the model inventory and reports what appeared and disappeared since
// the latest snapshot. `reason` is "imported", "evicted", "removed" or
// "external"; "external" with nothing added is sent as "removed". Sends
// nothing when nothing changed. Refreshes are serialised so that two of them
// never report the same change twice or diff against a half-updated snapshot.
boost::asio::awaitable<void> emit_models_event(const ModuleContext& context, std::string reason);

// `type` is "worker:images_event" for every caller.
void emit_images_event(const OutboundSender& sender, std::string type, const ImagesEvent& event);
void emit_container_event(const OutboundSender& sender, const ContainerEvent& event);
void emit_handover_complete(const OutboundSender& sender, const HandoverComplete& event);
void emit_benchmark_progress(const OutboundSender& sender, const BenchmarkProgress& event);
// The benchmark result goes out unchanged as the payload.
void emit_benchmark_complete(const OutboundSender& sender, json::Value result);

}  // namespace tamber_worker::router

namespace tamber_worker::json {

template <>
struct Codec<router::CommandResponse> : RecordCodec<router::CommandResponse> {
    using T = router::CommandResponse;
    static constexpr std::string_view name = "struct CommandResponse";
    static constexpr auto fields = std::tuple{
        required("requestId", &T::request_id),
        required("success", &T::success),
        optional("data", &T::data).omitted_when_none(),
        optional("error", &T::error).omitted_when_none(),
    };
};

template <>
struct Codec<router::RemovedModel> : RecordCodec<router::RemovedModel> {
    using T = router::RemovedModel;
    static constexpr std::string_view name = "struct RemovedModel";
    static constexpr auto fields = std::tuple{
        required("hfRepo", &T::hf_repo),
        optional("revision", &T::revision).omitted_when_none(),
        optional("disk", &T::disk).omitted_when_none(),
    };
};

template <>
struct Codec<router::ModelsEvent> : RecordCodec<router::ModelsEvent> {
    using T = router::ModelsEvent;
    static constexpr std::string_view name = "struct ModelsEvent";
    static constexpr auto fields = std::tuple{
        required("nodeId", &T::node_id),
        optional("added", &T::added).omitted_when_none(),
        optional("removed", &T::removed).omitted_when_none(),
        required("reason", &T::reason),
        required("truncated", &T::truncated),
    };
};

template <>
struct Codec<router::LocalImage> : RecordCodec<router::LocalImage> {
    using T = router::LocalImage;
    static constexpr std::string_view name = "struct LocalImage";
    static constexpr auto fields = std::tuple{
        required("ref", &T::ref),
        required("imageId", &T::image_id),
        required("sizeBytes", &T::size_bytes),
        optional("manifestDigest", &T::manifest_digest).omitted_when_none(),
    };
};

template <>
struct Codec<router::ContainerEvent> : RecordCodec<router::ContainerEvent> {
    using T = router::ContainerEvent;
    static constexpr std::string_view name = "struct ContainerEvent";
    static constexpr auto fields = std::tuple{
        required("nodeId", &T::node_id),
        required("event", &T::event),
        required("containerId", &T::container_id),
        required("containerName", &T::container_name),
    };
};

template <>
struct Codec<router::BenchmarkEngine> : RecordCodec<router::BenchmarkEngine> {
    using T = router::BenchmarkEngine;
    static constexpr std::string_view name = "struct BenchmarkEngine";
    static constexpr auto fields = std::tuple{
        required("dockerContainerId", &T::docker_container_id),
        required("apiPort", &T::api_port),
    };
};

template <>
struct Codec<router::BenchmarkProgress> : RecordCodec<router::BenchmarkProgress> {
    using T = router::BenchmarkProgress;
    static constexpr std::string_view name = "struct BenchmarkProgress";
    static constexpr auto fields = std::tuple{
        required("nodeId", &T::node_id),
        required("benchmarkId", &T::benchmark_id),
        required("resultId", &T::result_id),
        required("phase", &T::phase),
        optional("concurrency", &T::concurrency),
        optional("engine", &T::engine).omitted_when_none(),
    };
};

}  // namespace tamber_worker::json
