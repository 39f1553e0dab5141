// Payloads of the container commands (docker module), the companion-app
// commands (apps module) and the peer reachability probe (model_transfer
// module), with the value checks their handlers apply after reading them.
//
// A payload is read with `json::read<Record>(payload)`; a failed read is
// answered "bad payload: {}" with the error's text. The value checks below
// return their own texts, which the handlers send unchanged.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_record.hpp"

namespace tamber_worker::protocol {

namespace docker {

// cmd:docker_launch
struct LaunchPayload {
    std::string image;
    std::string name;
    std::optional<std::vector<std::int64_t>> gpu_ids;
    std::optional<std::map<std::string, std::int64_t>> ports;
    std::optional<std::map<std::string, std::string>> env;
    std::optional<std::string> command;
    std::optional<std::string> network_mode;
};

// cmd:docker_start, cmd:docker_restart, cmd:docker_inspect
struct ContainerRefPayload {
    std::string container_id;
};

// cmd:docker_stop; a true force kills the container with a signal.
struct StopPayload {
    std::string container_id;
    std::optional<bool> force;
};

// cmd:docker_remove
struct RemovePayload {
    std::string container_id;
    bool force = false;
};

// cmd:docker_logs; a tail of 0 or below asks for the whole log.
struct LogsPayload {
    std::string container_id;
    std::int64_t tail = 0;
};

// cmd:docker_wait_exit
struct WaitExitPayload {
    std::string container_id;
    std::uint64_t timeout_ms = 0;
};

// cmd:log_stream_start
struct LogStreamStartPayload {
    std::string container_id;
    std::string stream_id;
    std::int64_t tail = 0;
};

// cmd:log_stream_stop
struct LogStreamStopPayload {
    std::string stream_id;
};

// cmd:health_check
struct HealthCheckPayload {
    std::uint16_t port = 0;
    std::string path;
    std::uint64_t timeout_ms = 0;
};

// cmd:http_forward
struct HttpForwardPayload {
    std::string url;
    std::string method;
    std::map<std::string, std::string> headers;
    std::string body;
};

// "method: {}" when the text is not an HTTP method token.
[[nodiscard]] std::optional<std::string> check_http_method(std::string_view method);

// "header name {}: …" or "header value {}: …" when the header cannot be sent.
[[nodiscard]] std::optional<std::string> check_http_header(std::string_view name, std::string_view value);

// Only these methods carry the forwarded body.
[[nodiscard]] bool method_sends_body(std::string_view method);

// "{field} must not contain a NUL byte" for the first of image, command and
// env (names and values) that holds one.
[[nodiscard]] std::optional<std::string> check_launch_texts(const LaunchPayload& payload);

// In the process engine runtime the cmd:docker_ commands read their payload
// object directly, leniently, instead of through the records above.
struct ProcessLaunchRequest {
    std::string image;
    std::vector<std::string> command;        // the "command" text split at white space
    std::map<std::string, std::string> env;  // only the text values
    std::uint64_t port = 0;                  // 0 when absent or not an unsigned integer
    std::vector<std::int64_t> gpu_ids;       // only the integer elements
    std::optional<std::string> name;
};

// "containerId is required" when absent or not text.
[[nodiscard]] std::expected<std::string, std::string> process_container_id(const json::Value& payload);
// "image is required" when absent or not text.
[[nodiscard]] std::expected<ProcessLaunchRequest, std::string> read_process_launch(const json::Value& payload);
// "timeoutMs" when it is an unsigned integer.
[[nodiscard]] std::optional<std::uint64_t> process_wait_timeout_ms(const json::Value& payload);

}  // namespace docker

namespace apps {

// cmd:app_preflight
struct PreflightPayload {
    std::string data_subdir;
    std::uint16_t host_port = 0;
    std::uint64_t min_free_bytes = 0;
    std::uint64_t min_memory_bytes = 0;
    std::string proxy_base_url;
    std::optional<std::string> kernel_incompatible_from;
    std::optional<std::string> kernel_incompatible_reason;
};

// cmd:app_pull
struct PullPayload {
    std::string image;
};

// cmd:app_launch
struct LaunchPayload {
    std::string name;
    std::string image;
    std::optional<std::uint16_t> host_port;
    std::optional<std::uint16_t> container_port;
    std::optional<std::string> network;
    std::optional<std::string> network_alias;
    std::string data_subdir;
    std::string container_data_path;
    std::map<std::string, std::string> env;
    std::vector<std::string> extra_hosts;
    std::string restart_policy;
};

// cmd:app_network_remove
struct NetworkPayload {
    std::string network;
};

// cmd:app_purge_data
struct PurgePayload {
    std::string data_subdir;
};

// App data lives only below this directory of the node's data root.
inline constexpr std::string_view kAppDataPrefix = "apps/";

// The value checks of the apps handler; each gives the command's error text.
[[nodiscard]] std::optional<std::string> check_pull(const PullPayload& payload);
[[nodiscard]] std::optional<std::string> check_launch(const LaunchPayload& payload);
[[nodiscard]] std::optional<std::string> check_purge(const PurgePayload& payload);
// "{field} must not contain a NUL byte" for the first text of an app launch
// that reaches the Docker API (image, name, network, alias, data path, env,
// extra hosts) and holds one.
[[nodiscard]] std::optional<std::string> check_launch_texts(const LaunchPayload& payload);
// A canonical relative path under "apps/" (no empty, "." or ".." component).
[[nodiscard]] std::optional<std::string> check_data_subdir(std::string_view data_subdir);

}  // namespace apps

// cmd:probe_model_transfer; unknown keys are refused.
struct ProbeRequest {
    std::string host;
    std::uint16_t port = 0;
    std::uint64_t timeout_ms = 0;
};

// "host must be a bare IP address or DNS name" unless it is one.
[[nodiscard]] std::optional<std::string> check_probe_host(std::string_view host);
// The probe's time limit: the requested one, kept within 100 ms to 10 s.
[[nodiscard]] std::uint64_t probe_timeout_ms(const ProbeRequest& request);

}  // namespace tamber_worker::protocol

namespace tamber_worker::json {

template <>
struct Codec<protocol::docker::LaunchPayload> : RecordCodec<protocol::docker::LaunchPayload> {
    using T = protocol::docker::LaunchPayload;
    static constexpr std::string_view name = "struct LaunchPayload";
    static constexpr auto fields = std::tuple{
        required("image", &T::image),
        required("name", &T::name),
        optional("gpuIds", &T::gpu_ids),
        optional("ports", &T::ports),
        optional("env", &T::env),
        optional("command", &T::command),
        optional("networkMode", &T::network_mode),
    };
};

template <>
struct Codec<protocol::docker::ContainerRefPayload> : RecordCodec<protocol::docker::ContainerRefPayload> {
    using T = protocol::docker::ContainerRefPayload;
    static constexpr std::string_view name = "struct ContainerRefPayload";
    static constexpr auto fields = std::tuple{required("containerId", &T::container_id)};
};

template <>
struct Codec<protocol::docker::StopPayload> : RecordCodec<protocol::docker::StopPayload> {
    using T = protocol::docker::StopPayload;
    static constexpr std::string_view name = "struct StopPayload";
    static constexpr auto fields = std::tuple{required("containerId", &T::container_id), optional("force", &T::force)};
};

template <>
struct Codec<protocol::docker::RemovePayload> : RecordCodec<protocol::docker::RemovePayload> {
    using T = protocol::docker::RemovePayload;
    static constexpr std::string_view name = "struct RemovePayload";
    static constexpr auto fields = std::tuple{required("containerId", &T::container_id), defaulted("force", &T::force)};
};

template <>
struct Codec<protocol::docker::LogsPayload> : RecordCodec<protocol::docker::LogsPayload> {
    using T = protocol::docker::LogsPayload;
    static constexpr std::string_view name = "struct LogsPayload";
    static constexpr auto fields = std::tuple{required("containerId", &T::container_id), required("tail", &T::tail)};
};

template <>
struct Codec<protocol::docker::WaitExitPayload> : RecordCodec<protocol::docker::WaitExitPayload> {
    using T = protocol::docker::WaitExitPayload;
    static constexpr std::string_view name = "struct WaitExitPayload";
    static constexpr auto fields =
        std::tuple{required("containerId", &T::container_id), required("timeoutMs", &T::timeout_ms)};
};

template <>
struct Codec<protocol::docker::LogStreamStartPayload> : RecordCodec<protocol::docker::LogStreamStartPayload> {
    using T = protocol::docker::LogStreamStartPayload;
    static constexpr std::string_view name = "struct LogStreamStartPayload";
    static constexpr auto fields = std::tuple{
        required("containerId", &T::container_id),
        required("streamId", &T::stream_id),
        required("tail", &T::tail),
    };
};

template <>
struct Codec<protocol::docker::LogStreamStopPayload> : RecordCodec<protocol::docker::LogStreamStopPayload> {
    using T = protocol::docker::LogStreamStopPayload;
    static constexpr std::string_view name = "struct LogStreamStopPayload";
    static constexpr auto fields = std::tuple{required("streamId", &T::stream_id)};
};

template <>
struct Codec<protocol::docker::HealthCheckPayload> : RecordCodec<protocol::docker::HealthCheckPayload> {
    using T = protocol::docker::HealthCheckPayload;
    static constexpr std::string_view name = "struct HealthCheckPayload";
    static constexpr auto fields = std::tuple{
        required("port", &T::port),
        required("path", &T::path),
        required("timeoutMs", &T::timeout_ms),
    };
};

template <>
struct Codec<protocol::docker::HttpForwardPayload> : RecordCodec<protocol::docker::HttpForwardPayload> {
    using T = protocol::docker::HttpForwardPayload;
    static constexpr std::string_view name = "struct HttpForwardPayload";
    static constexpr auto fields = std::tuple{
        required("url", &T::url),
        required("method", &T::method),
        defaulted("headers", &T::headers),
        defaulted("body", &T::body),
    };
};

template <>
struct Codec<protocol::apps::PreflightPayload> : RecordCodec<protocol::apps::PreflightPayload> {
    using T = protocol::apps::PreflightPayload;
    static constexpr std::string_view name = "struct PreflightPayload";
    static constexpr auto fields = std::tuple{
        required("dataSubdir", &T::data_subdir),
        required("hostPort", &T::host_port),
        required("minFreeBytes", &T::min_free_bytes),
        required("minMemoryBytes", &T::min_memory_bytes),
        required("proxyBaseUrl", &T::proxy_base_url),
        optional("kernelIncompatibleFrom", &T::kernel_incompatible_from),
        optional("kernelIncompatibleReason", &T::kernel_incompatible_reason),
    };
};

template <>
struct Codec<protocol::apps::PullPayload> : RecordCodec<protocol::apps::PullPayload> {
    using T = protocol::apps::PullPayload;
    static constexpr std::string_view name = "struct PullPayload";
    static constexpr auto fields = std::tuple{required("image", &T::image)};
};

template <>
struct Codec<protocol::apps::LaunchPayload> : RecordCodec<protocol::apps::LaunchPayload> {
    using T = protocol::apps::LaunchPayload;
    static constexpr std::string_view name = "struct LaunchPayload";
    static constexpr auto fields = std::tuple{
        required("name", &T::name),
        required("image", &T::image),
        optional("hostPort", &T::host_port),
        optional("containerPort", &T::container_port),
        optional("network", &T::network),
        optional("networkAlias", &T::network_alias),
        required("dataSubdir", &T::data_subdir),
        required("containerDataPath", &T::container_data_path),
        required("env", &T::env),
        required("extraHosts", &T::extra_hosts),
        required("restartPolicy", &T::restart_policy),
    };
};

template <>
struct Codec<protocol::apps::NetworkPayload> : RecordCodec<protocol::apps::NetworkPayload> {
    using T = protocol::apps::NetworkPayload;
    static constexpr std::string_view name = "struct NetworkPayload";
    static constexpr auto fields = std::tuple{required("network", &T::network)};
};

template <>
struct Codec<protocol::apps::PurgePayload> : RecordCodec<protocol::apps::PurgePayload> {
    using T = protocol::apps::PurgePayload;
    static constexpr std::string_view name = "struct PurgePayload";
    static constexpr auto fields = std::tuple{required("dataSubdir", &T::data_subdir)};
};

template <>
struct Codec<protocol::ProbeRequest> : RecordCodec<protocol::ProbeRequest> {
    using T = protocol::ProbeRequest;
    static constexpr std::string_view name = "struct ProbeRequest";
    static constexpr auto fields = std::tuple{
        required("host", &T::host),
        required("port", &T::port),
        required("timeoutMs", &T::timeout_ms),
    };
    static constexpr RecordPolicy policy{.unknown = UnknownKeys::Reject};
};

}  // namespace tamber_worker::json
