// The commands that look after the model caches and the shared origin.
#include "staging/module.hpp"

#include <fmt/format.h>

namespace tamber_worker::staging {

boost::asio::awaitable<router::CommandResult> StagingModule::refresh_cache_status(json::Value, const router::ModuleContext&) {
    co_return std::unexpected(router::CommandError::message("not implemented: cmd:refresh_cache_status"));
}

boost::asio::awaitable<router::CommandResult> StagingModule::pull_inventory(json::Value, const router::ModuleContext&) {
    co_return std::unexpected(router::CommandError::message("not implemented: cmd:pull_inventory"));
}

boost::asio::awaitable<router::CommandResult> StagingModule::scan_model_caches(json::Value, const router::ModuleContext&) {
    co_return std::unexpected(router::CommandError::message("not implemented: cmd:scan_model_caches"));
}

boost::asio::awaitable<router::CommandResult> StagingModule::list_unowned_models(json::Value, const router::ModuleContext&) {
    co_return std::unexpected(router::CommandError::message("not implemented: cmd:list_unowned_models"));
}

boost::asio::awaitable<router::CommandResult> StagingModule::evict_stale(json::Value, const router::ModuleContext&) {
    co_return std::unexpected(router::CommandError::message("not implemented: cmd:evict_stale"));
}

}  // namespace tamber_worker::staging
