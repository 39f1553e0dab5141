#include "lighting/led_program.hpp"

namespace tamber_worker::lighting {

boost::asio::awaitable<router::CommandResult> run_led_program(json::Value /*payload*/,
                                                             const router::ModuleContext& /*context*/) {
    co_return std::unexpected(router::CommandError::capability_unavailable("no ledBinary configured in the manifest"));
}

}  // namespace tamber_worker::lighting
