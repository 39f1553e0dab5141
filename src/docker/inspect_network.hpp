// The network settings of a container inspection, read the same way by every
// request that asks for a container's addresses, and the reading of a reply
// body that both request files share.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "docker/engine_api.hpp"
#include "util/json_record.hpp"

namespace tamber_worker {

namespace docker::detail {

struct InspectNetwork {
    std::string ip_address;
};
struct InspectNetworkSettings {
    std::string ip_address;
    // A network the engine lists without settings reads as none.
    std::map<std::string, std::optional<InspectNetwork>> networks;
};

[[nodiscard]] inline ContainerAddresses to_addresses(InspectNetworkSettings&& settings) {
    ContainerAddresses addresses{.ip_address = std::move(settings.ip_address)};
    for (auto& [network, endpoint] : settings.networks) {
        addresses.networks.emplace(network, endpoint ? std::move(endpoint->ip_address) : std::string());
    }
    return addresses;
}

// A reply body read as `Record`; `target` names the request in the error.
template <class Record>
[[nodiscard]] std::expected<Record, DockerError> decode_reply(std::string_view target, std::string_view body) {
    auto record = json::read_text<Record>(body);
    if (!record) {
        return std::unexpected(DockerError(DockerError::Kind::Decode,
                                           fmt::format("Docker Engine reply to {} does not decode: {}", target,
                                                       record.error().text())));
    }
    return std::move(*record);
}

}  // namespace docker::detail

namespace json {

template <>
struct Codec<docker::detail::InspectNetwork> : RecordCodec<docker::detail::InspectNetwork> {
    using T = docker::detail::InspectNetwork;
    static constexpr std::string_view name = "struct EndpointSettings";
    static constexpr auto fields = std::tuple{defaulted("IPAddress", &T::ip_address).null_as_default()};
    static constexpr RecordPolicy policy{.array = ArrayForm::Refuse};
};
template <>
struct Codec<docker::detail::InspectNetworkSettings> : RecordCodec<docker::detail::InspectNetworkSettings> {
    using T = docker::detail::InspectNetworkSettings;
    static constexpr std::string_view name = "struct NetworkSettings";
    static constexpr auto fields = std::tuple{
        defaulted("IPAddress", &T::ip_address).null_as_default(),
        defaulted("Networks", &T::networks).null_as_default(),
    };
    static constexpr RecordPolicy policy{.array = ArrayForm::Refuse};
};

}  // namespace json

}  // namespace tamber_worker
