// The contract between the worker core and its command modules: what a module
// does (`Module`), what it is given (`ModuleContext`), what it reports about
// itself (`Capability`) and how its failures read (`CommandError`), and the
// session's set of modules in routing order (`ModuleRegistry`).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/config.hpp"
#include "router/outbound_queue.hpp"
#include "core/task.hpp"
#include "util/json.hpp"

namespace tamber_worker::gpu {
class GpuBackend;
}

namespace tamber_worker::router {

class ModelInventory;

struct Capability {
    std::string name;
    // Whether the module can carry out commands on this host right now.
    bool available = false;
    // One line: why it is unavailable, or what it is working with.
    std::string detail;
};

// Carried by categorised command errors so that callers inside the worker (the
// benchmark pipeline) can tell what kind of step failed; never sent.
using FailureCategory = std::uint8_t;

class CommandError {
public:
    enum class Kind {
        CapabilityUnavailable,  // "capability unavailable: {}"
        BadPayload,             // "bad payload: {}"
        Message,                // the text alone
        Categorized,            // the text alone, plus a failure category
    };

    [[nodiscard]] static CommandError capability_unavailable(std::string text);
    [[nodiscard]] static CommandError bad_payload(std::string text);
    [[nodiscard]] static CommandError message(std::string text);
    [[nodiscard]] static CommandError categorized(std::string text, FailureCategory category);

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] const std::string& text() const { return text_; }
    [[nodiscard]] std::optional<FailureCategory> category() const;
    // What the controller receives as the command's error.
    [[nodiscard]] std::string display() const;

    bool operator==(const CommandError&) const = default;

private:
    CommandError(Kind kind, std::string text, FailureCategory category)
        : kind_(kind), text_(std::move(text)), category_(category) {}

    Kind kind_;
    std::string text_;
    FailureCategory category_;
};

// A command's outcome: its data (null is a possible result) or its error.
using CommandResult = std::expected<json::Value, CommandError>;

// The per-session context every module operation receives. Built once per
// controller session and never changed afterwards; shared by reference count
// between the session, its command tasks and the modules' tasks.
struct ModuleContext {
    // The worker id the controller gave at enrollment; the "nodeId" of every event and reply.
    std::string node_id;
    core::WorkerConfig config;
    std::filesystem::path manifest_path;
    // Where the self-update hand-over files live.
    std::filesystem::path runtime_dir;
    std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
    std::shared_ptr<gpu::GpuBackend> gpu;
    OutboundSender outbound;

    // Where the session's tasks run, and the pool that takes every blocking
    // job (file system, hashing, inventory scans) off those threads.
    boost::asio::any_io_executor executor;
    std::reference_wrapper<boost::asio::thread_pool> blocking;
    // The process-wide model inventory that the models event diffs against.
    std::shared_ptr<ModelInventory> inventory;

    // A copy for work that outlives the call that started it: texts, lists and
    // labels copied, the GPU handle, queue sender and inventory shared.
    [[nodiscard]] std::shared_ptr<const ModuleContext> to_arc() const;
};

// A command module. `handle` may run for several commands at once, so a
// module guards its own shared state.
class Module {
public:
    virtual ~Module() = default;

    [[nodiscard]] virtual std::string_view name() const = 0;
    // The command types this module claims, compared exactly.
    [[nodiscard]] virtual std::span<const std::string_view> commands() const = 0;
    // Carries out one claimed command. The context outlives the returned
    // coroutine; a module that keeps working after it ends takes `to_arc()`.
    [[nodiscard]] virtual boost::asio::awaitable<CommandResult> handle(std::string type, json::Value payload,
                                                                      const ModuleContext& context) = 0;
    // Starts the module's long-lived tasks for this session; the session
    // aborts them when it ends. Default: none.
    [[nodiscard]] virtual std::vector<core::TaskHandle> spawn_tasks(std::shared_ptr<const ModuleContext> context);
    [[nodiscard]] virtual Capability describe(const ModuleContext& context) const = 0;
    // Asked before each routed command: none when the module takes commands
    // now, else why not (the command is refused with it). Default: the
    // detail of `describe` when it says the module is not available.
    [[nodiscard]] virtual std::optional<std::string> unavailable_reason(const ModuleContext& context) const;
    // The module's own clean-up at the end of a session. Default: done at once.
    [[nodiscard]] virtual boost::asio::awaitable<void> shutdown();
    // Extra fields for the module's entry in the host status. Default: none.
    [[nodiscard]] virtual std::optional<json::Value> status(const ModuleContext& context) const;
};

// The fifteen modules, in the order of routing, of `spawn_tasks`, of
// `shutdown` and of the host status.
inline constexpr std::array<std::string_view, 15> kModuleOrder = {
    "discovery_relay", "monitor", "model_transfer", "docker",  "hwctl",     "pcie",       "led",   "host",
    "model_import",    "registry", "appcontainer",  "apps",    "selfupdate", "staging",   "bench",
};

// What the host status reads besides the modules. Each source is blocking
// and runs on the pool for blocking jobs.
struct HostStatusSources {
    // Why GPU clock and power control is impossible here, or none.
    std::function<std::optional<std::string>(const ModuleContext&)> nvml_write_blocker;
    // The node manifest read anew and reduced to its summary; none when it
    // cannot be read or parsed.
    std::function<std::optional<json::Value>(const std::filesystem::path&)> manifest_summary;
    // The running worker's build record as a JSON object; none when it cannot be built.
    std::function<std::optional<json::Value>()> build_info;
};

class ModuleRegistry {
public:
    // The modules in routing order, as given; without sources the host status
    // reports none of what they would read.
    explicit ModuleRegistry(std::vector<std::unique_ptr<Module>> modules, HostStatusSources sources = {});

    [[nodiscard]] const std::vector<std::unique_ptr<Module>>& modules() const { return modules_; }
    // The first module that claims `type`, or none.
    [[nodiscard]] Module* find(std::string_view type) const;
    [[nodiscard]] const HostStatusSources& host_status_sources() const { return sources_; }

private:
    std::vector<std::unique_ptr<Module>> modules_;
    HostStatusSources sources_;
};

}  // namespace tamber_worker::router
