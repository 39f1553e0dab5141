// cmd:seed_model_to_origin: the payload goes unchanged to the cache's seeding,
// whose reply or refusal is the command's.
#include "transfer/seed_origin.hpp"
#include "staging/module.hpp"

// GCC 12 misreads the coroutine frame's own operator new/delete pair as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::staging {

boost::asio::awaitable<router::CommandResult> StagingModule::seed_model_to_origin(
    json::Value payload, const router::ModuleContext& context) {
    co_return co_await transfer::seed_model_to_origin(context, std::move(payload));
}

}  // namespace tamber_worker::staging
