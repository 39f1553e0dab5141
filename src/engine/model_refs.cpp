/*
 * Picks the source of the model texts by the node's runtime name: "process" asks the process
 * workloads, any other name asks Docker.
 */
#include "engine/model_refs.hpp"

#include "docker/engine_api.hpp"
#include "engine/docker/runtime.hpp"
#include "engine/process/supervision.hpp"
#include "node/engine_runtime.hpp"

// GCC 12 misreads the coroutine frame's own operator new/delete pair as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::engine {

boost::asio::awaitable<std::expected<std::vector<std::string>, router::CommandError>> running_engine_model_refs() {
    if (node::engine_runtime_name() == "process") co_return co_await process::process_workload_model_refs();
    auto client = docker::connect_docker();
    if (!client) co_return std::unexpected(std::move(client.error()));
    // The client stays in this coroutine's frame, so the reference remains valid while the listing
    // is suspended.
    auto refs = co_await engine_container_model_refs(*client);
    // The listing fails with plain text, which is wrapped here; a connection error passes on
    // unchanged.
    if (!refs) co_return std::unexpected(router::CommandError::message(std::move(refs.error())));
    co_return std::move(*refs);
}

}  // namespace tamber_worker::engine
