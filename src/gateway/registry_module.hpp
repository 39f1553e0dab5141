// The "registry" command module: the controller's switch for the LAN image
// registry (`cmd:registry_config`), on only after this host has shown that it
// can serve it, and the pull of one engine image through the Docker Engine
// with the image inventory reported afterwards (`cmd:stage_engine_image`).
#pragma once

#include <array>
#include <memory>
#include <string_view>

#include "router/module.hpp"

namespace tamber_worker::gateway {

inline constexpr std::array<std::string_view, 2> kRegistryCommands = {"cmd:registry_config",
                                                                      "cmd:stage_engine_image"};

[[nodiscard]] std::unique_ptr<router::Module> make_registry_module();

}  // namespace tamber_worker::gateway
