// The wiring of the worker's command modules: which module fills which slot of
// the routing order, and what the host status reads besides the modules. The
// router knows modules only through this.
#pragma once

#include <memory>

#include "router/module.hpp"

namespace tamber_worker::startup {

// The host status's sources in the running worker.
[[nodiscard]] router::HostStatusSources process_host_status_sources();

// A fresh registry for one controller session: a new object of every module
// this build has, in the order of `router::kModuleOrder`, with the process's
// host status sources.
[[nodiscard]] std::shared_ptr<const router::ModuleRegistry> build_session_registry();

}  // namespace tamber_worker::startup
