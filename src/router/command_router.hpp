// The command router: the body of the task that every "cmd:" message from the
// controller starts. It answers "cmd:host_status" itself, hands every other
// command to the first module that claims it, and sends exactly one
// "worker:command_response" per command — unless the session ends first and
// aborts the task, in which case nothing is sent.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "router/module.hpp"
#include "util/json.hpp"

namespace tamber_worker::router {

// `request_id` is the envelope's "requestId", "" when it had none.
[[nodiscard]] boost::asio::awaitable<void> run_module_command(std::string type, std::string request_id,
                                                              json::Value payload,
                                                              std::shared_ptr<const ModuleRegistry> registry,
                                                              std::shared_ptr<const ModuleContext> context);

// The data of "cmd:host_status": "available", "version", "buildInfo",
// "nvmlWriteSupported", "nvmlWriteBlocker", "manifest", "modules", in this
// order. Never fails: whatever cannot be computed is null.
[[nodiscard]] boost::asio::awaitable<json::Value> build_host_status(const ModuleRegistry& registry,
                                                                    const ModuleContext& context);

}  // namespace tamber_worker::router
