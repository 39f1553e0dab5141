// The payloads of the apps commands, each read by the record framework from
// an object by key (unknown keys ignored) or from an array in field order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/json_record.hpp"

namespace tamber_worker::containers::apps {

struct PreflightPayload {
    std::string data_subdir;
    std::uint16_t host_port = 0;
    std::uint64_t min_free_bytes = 0;
    std::uint64_t min_memory_bytes = 0;
    std::string proxy_base_url;
    std::optional<std::string> kernel_incompatible_from;
    std::optional<std::string> kernel_incompatible_reason;
};

struct PullPayload {
    std::string image;
};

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

struct NetworkPayload {
    std::string network;
};

struct PurgePayload {
    std::string data_subdir;
};

}  // namespace tamber_worker::containers::apps

namespace tamber_worker::json {

template <>
struct Codec<containers::apps::PreflightPayload> : RecordCodec<containers::apps::PreflightPayload> {
    using T = containers::apps::PreflightPayload;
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
struct Codec<containers::apps::PullPayload> : RecordCodec<containers::apps::PullPayload> {
    using T = containers::apps::PullPayload;
    static constexpr std::string_view name = "struct PullPayload";
    static constexpr auto fields = std::tuple{required("image", &T::image)};
};

template <>
struct Codec<containers::apps::LaunchPayload> : RecordCodec<containers::apps::LaunchPayload> {
    using T = containers::apps::LaunchPayload;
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
struct Codec<containers::apps::NetworkPayload> : RecordCodec<containers::apps::NetworkPayload> {
    using T = containers::apps::NetworkPayload;
    static constexpr std::string_view name = "struct NetworkPayload";
    static constexpr auto fields = std::tuple{required("network", &T::network)};
};

template <>
struct Codec<containers::apps::PurgePayload> : RecordCodec<containers::apps::PurgePayload> {
    using T = containers::apps::PurgePayload;
    static constexpr std::string_view name = "struct PurgePayload";
    static constexpr auto fields = std::tuple{required("dataSubdir", &T::data_subdir)};
};

}  // namespace tamber_worker::json
