// cmd:seed_model_to_origin: the payload goes unchanged to the cache's seeding,
// whose reply or refusal is the command's.
#include "cache/seed_origin.hpp"
#include "engine/inference_pressure.hpp"
#include "staging/module.hpp"

// GCC 12 misreads the coroutine frame's own operator new/delete pair as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::staging {

boost::asio::awaitable<router::CommandResult> StagingModule::seed_model_to_origin(
    json::Value payload, const router::ModuleContext& context) {
    cache::SeedServices services = cache::default_seed_services();
    services.pressure = &engine::node_rate_cap();
    auto seeding = cache::seed_model_to_origin(context, std::move(payload), std::move(services));
    co_return co_await std::move(seeding);
}

}  // namespace tamber_worker::staging
