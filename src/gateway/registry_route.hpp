// The LAN registry as the data gateway's "/v2/" route.
#pragma once

#include <memory>

#include "gateway/data_gateway.hpp"

namespace tamber_worker::gateway {

// Serves "/v2/" from containerd through the registry, with the gateway's data
// token, node id, manifest and pacing.
[[nodiscard]] std::shared_ptr<RegistryHandler> make_lan_registry_route();

}  // namespace tamber_worker::gateway
