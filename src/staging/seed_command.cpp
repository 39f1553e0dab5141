// cmd:seed_model_to_origin.
#include "staging/module.hpp"

#include <fmt/format.h>

namespace tamber_worker::staging {

boost::asio::awaitable<router::CommandResult> StagingModule::seed_model_to_origin(json::Value, const router::ModuleContext&) {
    co_return std::unexpected(router::CommandError::message("not implemented: cmd:seed_model_to_origin"));
}

}  // namespace tamber_worker::staging
