// The external lighting program named by the manifest's "ledBinary": run once
// with the request's arguments (checked against a narrow character set), its
// exit and output returned.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "router/module.hpp"

namespace tamber_worker::lighting {

// Between 1 and 64 bytes of ASCII letters, digits and "#,-.=_".
[[nodiscard]] bool led_argument_allowed(std::string_view argument);

[[nodiscard]] boost::asio::awaitable<router::CommandResult> run_led_program(json::Value payload,
                                                                           const router::ModuleContext& context);

}  // namespace tamber_worker::lighting
