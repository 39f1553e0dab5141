/*
 * Guards one port-to-engine map with a shared mutex: lookups hold it shared and return copies,
 * which stay valid once the lock is released, while changes hold it exclusively. The free
 * functions apply the same operations to a single process-wide table.
 */
#include "engine/routes.hpp"

#include <iterator>

namespace tamber_worker::engine {

std::optional<EngineRoute> EngineRouteTable::find(std::uint16_t port) const {
    const std::shared_lock lock(mutex_);
    const auto found = routes_.find(port);
    if (found == routes_.end()) return std::nullopt;
    return found->second;
}

bool EngineRouteTable::empty() const {
    const std::shared_lock lock(mutex_);
    return routes_.empty();
}

EngineRouteMap EngineRouteTable::routes() const {
    const std::shared_lock lock(mutex_);
    return routes_;
}

void EngineRouteTable::unregister_workload(std::string_view workload_id) {
    const std::unique_lock lock(mutex_);
    // The map is keyed by port, so every entry has to be checked.
    std::erase_if(routes_, [&](const auto& entry) { return entry.second.workload_id == workload_id; });
}

EngineRouteTable& process_engine_routes() {
    static EngineRouteTable table;
    return table;
}

// The mutex stays held until the guard is destroyed; calling the table's own locking methods from
// the same thread meanwhile would deadlock.
EngineRouteTable::WriteGuard lock_engine_routes() { return process_engine_routes().lock(); }

void unregister_engine_routes(std::string_view workload_id) { process_engine_routes().unregister_workload(workload_id); }

}  // namespace tamber_worker::engine
