// The model_transfer command module: the state of this worker's model
// transfer listener, and a probe of another host's listener.
#pragma once

#include <memory>

#include "router/module.hpp"

namespace tamber_worker::gateway {

[[nodiscard]] std::unique_ptr<router::Module> make_model_transfer_module();

}  // namespace tamber_worker::gateway
