// The modules' side of one controller session: their background tasks, one
// task per command, and the ordered end of it all.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "router/module.hpp"
#include "core/task.hpp"
#include "util/json.hpp"

namespace tamber_worker::router {

class ModuleSession {
public:
    // Tasks run on `context->executor`.
    ModuleSession(std::shared_ptr<const ModuleRegistry> registry, std::shared_ptr<const ModuleContext> context);
    // Aborts whatever `finish` did not end.
    ~ModuleSession();
    ModuleSession(const ModuleSession&) = delete;
    ModuleSession& operator=(const ModuleSession&) = delete;

    // Calls `spawn_tasks` of every module in registry order, each with its own
    // handle to the context, and keeps the returned task handles.
    void start_module_tasks();

    // Starts the router task for one command. Commands are neither limited
    // nor ordered. Ignored once the session has begun to finish.
    void dispatch_command(std::string type, std::optional<std::string> request_id, json::Value payload);

    // The end of the session, in this order: every command task still running
    // is aborted and awaited (an aborted command gets no reply); every
    // module's `shutdown` is awaited in registry order, one after the other;
    // the background tasks are aborted without waiting for them.
    [[nodiscard]] boost::asio::awaitable<void> finish();

    // Command tasks started and not yet seen finished.
    [[nodiscard]] std::size_t command_tasks() const;

    [[nodiscard]] const std::shared_ptr<const ModuleRegistry>& registry() const { return registry_; }
    [[nodiscard]] const std::shared_ptr<const ModuleContext>& context() const { return context_; }

private:
    std::shared_ptr<const ModuleRegistry> registry_;
    std::shared_ptr<const ModuleContext> context_;

    mutable std::mutex mutex_;
    std::vector<core::TaskHandle> commands_;
    std::vector<core::TaskHandle> background_;
    bool finishing_ = false;
};

}  // namespace tamber_worker::router
