// The process-wide table of engine routes: the host port of every engine the
// worker serves → the engine's workload id and the host it answers on. The
// data gateway's relay looks ports up in it, the transfer rate cap takes a
// non-empty table as a sign that inference is running, the recipe launch adds
// a route and each controller session rebuilds the routes of the engine
// containers from the ones running (the routes of process engines are the
// process runtime's own and outlive sessions).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace tamber_worker::engine {

struct EngineRoute {
    std::string workload_id;
    std::string engine_host;

    bool operator==(const EngineRoute&) const = default;
};

using EngineRouteMap = std::map<std::uint16_t, EngineRoute>;

// The process runtime names its workloads "process-{}"; an engine container's
// workload id is its container id.
inline constexpr std::string_view kProcessWorkloadPrefix = "process-";

[[nodiscard]] inline bool is_process_workload(std::string_view workload_id) {
    return workload_id.starts_with(kProcessWorkloadPrefix);
}

// Many relay lookups, rare updates: readers share the lock.
class EngineRouteTable {
public:
    // The write hold: whoever has it sees and changes the routes alone, so
    // readers see either the routes before or after, never a mix.
    class WriteGuard {
    public:
        explicit WriteGuard(EngineRouteTable& table) : lock_(table.mutex_), routes_(table.routes_) {}

        // Inserts or replaces the route of `port`.
        void insert(std::uint16_t port, EngineRoute route) { routes_.insert_or_assign(port, std::move(route)); }
        void clear() { routes_.clear(); }
        [[nodiscard]] const EngineRouteMap& routes() const { return routes_; }

    private:
        std::unique_lock<std::shared_mutex> lock_;
        EngineRouteMap& routes_;
    };

    [[nodiscard]] WriteGuard lock() { return WriteGuard(*this); }

    [[nodiscard]] std::optional<EngineRoute> find(std::uint16_t port) const;
    [[nodiscard]] bool empty() const;
    [[nodiscard]] EngineRouteMap routes() const;
    // Removes every route of `workload_id` (a workload may own several ports).
    void unregister_workload(std::string_view workload_id);

private:
    mutable std::shared_mutex mutex_;
    EngineRouteMap routes_;
};

// The table shared by the whole process, created on first use.
[[nodiscard]] EngineRouteTable& process_engine_routes();

// The write hold of the process table.
[[nodiscard]] EngineRouteTable::WriteGuard lock_engine_routes();

// Removes every route of the workload from the process table.
void unregister_engine_routes(std::string_view workload_id);

}  // namespace tamber_worker::engine
