// cmd:launch_recipe.
#include "staging/module.hpp"

#include <fmt/format.h>

namespace tamber_worker::staging {

boost::asio::awaitable<router::CommandResult> StagingModule::launch_recipe(json::Value, const router::ModuleContext&) {
    co_return std::unexpected(router::CommandError::message("not implemented: cmd:launch_recipe"));
}

}  // namespace tamber_worker::staging
