/*
 * Runs the modules for one session: background tasks are gathered at the start, each accepted
 * command becomes a task of its own, and the end takes both lists apart in stages. One mutex
 * guards the two task lists and the finishing flag. It is released before anything is awaited and
 * is not held while a module's own code is called from here.
 */
#include "router/module_session.hpp"

#include <algorithm>

#include "router/command_router.hpp"
#include "util/log.hpp"

namespace tamber_worker::router {

static const log::Target module_session_logger{"tamber_worker::module"};

ModuleSession::ModuleSession(std::shared_ptr<const ModuleRegistry> registry,
                             std::shared_ptr<const ModuleContext> context)
    : registry_(std::move(registry)), context_(std::move(context)) {}

ModuleSession::~ModuleSession() {
    std::lock_guard lock(mutex_);
    for (const core::TaskHandle& task : commands_) task.abort();
    for (const core::TaskHandle& task : background_) task.abort();
}

void ModuleSession::start_module_tasks() {
    for (const auto& module : registry_->modules()) {
        std::vector<core::TaskHandle> started;
        // A module that throws a standard exception contributes no tasks, and the loop goes on
        // with the next.
        try {
            started = module->spawn_tasks(context_);
        } catch (const std::exception& error) {
            module_session_logger.error("module tasks failed to start", {{"module", module->name()}, {"error", error.what()}});
            continue;
        }
        std::lock_guard lock(mutex_);
        background_.insert(background_.end(), started.begin(), started.end());
    }
}

void ModuleSession::dispatch_command(std::string type, std::optional<std::string> request_id, json::Value payload) {
    std::lock_guard lock(mutex_);
    // Read under the lock in which `finish` sets the flag and takes the list, so no command can
    // slip in behind that swap and miss being aborted.
    if (finishing_) return;
    // Finished handles are dropped only here, so the list may hold some until the next command.
    std::erase_if(commands_, [](const core::TaskHandle& task) { return task.finished(); });
    // Copied first because `type` is moved into the coroutine within the same call.
    std::string name = type;
    commands_.push_back(core::spawn_task(context_->executor, std::move(name),
                                   run_module_command(std::move(type), std::move(request_id).value_or(""),
                                                      std::move(payload), registry_, context_)));
}

boost::asio::awaitable<void> ModuleSession::finish() {
    std::vector<core::TaskHandle> commands;
    {
        std::lock_guard lock(mutex_);
        finishing_ = true;
        commands.swap(commands_);
    }
    // All are aborted before the first wait, so they wind down side by side instead of one after
    // the other.
    for (const core::TaskHandle& task : commands) task.abort();
    for (const core::TaskHandle& task : commands) co_await task.wait();

    for (const auto& module : registry_->modules()) {
        try {
            co_await module->shutdown();
        } catch (const std::exception& error) {
            // One module's failed clean-up must not keep the others from theirs.
            module_session_logger.error("module shutdown failed", {{"module", module->name()}, {"error", error.what()}});
        }
    }

    // Taken only now, so the background tasks are not aborted while the modules are still shutting
    // down.
    std::vector<core::TaskHandle> background;
    {
        std::lock_guard lock(mutex_);
        background.swap(background_);
    }
    for (const core::TaskHandle& task : background) task.abort();
}

// Reads 0 once `finish` has taken the list, even while it still waits for those tasks.
std::size_t ModuleSession::command_tasks() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(commands_.begin(), commands_.end(), [](const core::TaskHandle& task) { return !task.finished(); }));
}

}  // namespace tamber_worker::router
