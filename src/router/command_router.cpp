/*
 * Carries one controller command from dispatch to reply. The outer coroutine awaits the routing
 * step, which either builds the host status here or passes the lookup, availability and
 * duplicate-key checks before it reaches a module's handler. Refusals come back as error values
 * and faults as exceptions; both end in the same kind of failure reply. The inner steps take the
 * registry and context by reference, so they rely on the shared pointers held by the outer
 * coroutine's frame.
 */
#include "router/command_router.hpp"

#include <exception>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/build_info.hpp"
#include "router/events.hpp"
#include "util/log.hpp"
#include "util/blocking.hpp"
#include "util/exception_text.hpp"

namespace tamber_worker::router {

namespace asio = boost::asio;

static const log::Target command_router_logger{"tamber_worker::module"};

namespace {

constexpr std::string_view kHostStatusType = "cmd:host_status";

// Asks one source; a missing or failing source counts as none.
template <class Source, class... Args>
auto ask(const Source& source, const Args&... args) -> decltype(source(args...)) {
    // `{}` is the default value of whatever type the source returns.
    if (!source) return {};
    try {
        return source(args...);
    } catch (const std::exception& error) {
        command_router_logger.warn("host status source failed", {{"error", error.what()}});
        return {};
    }
}

// Brings the results of the blocking job back to the coroutine in one value.
struct GatheredStatus {
    std::optional<json::Value> build_info;
    std::optional<std::string> nvml_write_blocker;
    std::optional<json::Value> manifest;
};

json::Value module_entry(const Module& module, const ModuleContext& context) {
    const Capability capability = module.describe(context);
    json::Value entry = json::Value::object();
    entry["name"] = capability.name;
    entry["available"] = capability.available;
    entry["detail"] = capability.detail;
    // A key already present keeps its place and takes the new value.
    if (std::optional<json::Value> extra = module.status(context); extra && extra->is_object()) {
        // A status of {"detail": "x", "extra": 1} thus replaces the detail set above and appends
        // "extra" after it. A status that is not an object adds nothing.
        for (auto& [key, value] : extra->items()) entry[key] = value;
    }
    return entry;
}

// The strings and payload are taken by value so that they live in this coroutine's frame across
// suspensions.
asio::awaitable<CommandResult> route(std::string type, json::Value payload, const ModuleRegistry& registry,
                                     const ModuleContext& context) {
    // Decided before the registry lookup, so a module claiming this type would not be asked. The
    // payload is not read.
    if (type == kHostStatusType) co_return co_await build_host_status(registry, context);

    Module* module = registry.find(type);
    if (module == nullptr) co_return std::unexpected(CommandError::message(fmt::format("not implemented: {}", type)));

    // Availability comes before the payload check: a module that cannot run reports its reason
    // even when the payload is malformed too.
    if (std::optional<std::string> reason = module->unavailable_reason(context)) {
        co_return std::unexpected(
            CommandError::message(fmt::format("capability unavailable: {} — {}", module->name(), *reason)));
    }
    // Handlers that read their payload key by key would see one of two equal
    // keys; every command refuses them as the record readers do.
    if (std::optional<json::ReadError> duplicate = json::find_duplicate_member(payload)) {
        co_return std::unexpected(CommandError::bad_payload(duplicate->text()));
    }
    co_return co_await module->handle(std::move(type), std::move(payload), context);
}

}  // namespace

asio::awaitable<json::Value> build_host_status(const ModuleRegistry& registry, const ModuleContext& context) {
    const HostStatusSources& sources = registry.host_status_sources();
    // Hashing the executable, reading the manifest and the process status are
    // file work: off the I/O threads. (References only: see emit_models_event.)
    auto gather = [&sources, &context] {
        return GatheredStatus{
            .build_info = ask(sources.build_info),
            .nvml_write_blocker = ask(sources.nvml_write_blocker, context),
            .manifest = ask(sources.manifest_summary, context.manifest_path),
        };
    };
    const GatheredStatus gathered = co_await util::run_blocking(context.blocking.get(), std::move(gather));

    json::Value status = json::Value::object();
    status["available"] = true;
    status["version"] = core::build_constants::build_id;
    // A missing value becomes null rather than a missing key, so the reply keeps the same set of
    // keys.
    status["buildInfo"] = gathered.build_info.value_or(nullptr);
    status["nvmlWriteSupported"] = !gathered.nvml_write_blocker.has_value();
    status["nvmlWriteBlocker"] =
        gathered.nvml_write_blocker ? json::Value(*gathered.nvml_write_blocker) : json::Value(nullptr);
    status["manifest"] = gathered.manifest.value_or(nullptr);
    json::Value modules = json::Value::array();
    for (const auto& module : registry.modules()) modules.push_back(module_entry(*module, context));
    status["modules"] = std::move(modules);
    co_return status;
}

asio::awaitable<void> run_module_command(std::string type, std::string request_id, json::Value payload,
                                         std::shared_ptr<const ModuleRegistry> registry,
                                         std::shared_ptr<const ModuleContext> context) {
    // Taken before the handler runs, so that it can be asked afterwards whether an abort arrived
    // in the meantime.
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    std::optional<CommandResult> outcome;
    std::exception_ptr failure;
    try {
        // `type` is copied, not moved, because the error log below still needs it.
        outcome = co_await route(type, std::move(payload), *registry, *context);
    } catch (...) {
        // C++ forbids co_await inside a catch block, so the exception is kept and turned into a
        // reply further down.
        failure = std::current_exception();
    }
    // An aborted command gets no reply: the session that would carry it is ending.
    if (cancellation.cancelled() != asio::cancellation_type::none) co_return;
    // Reached only when the task was not cancelled: an abort can itself surface as an exception
    // and must not be logged as a handler failure.
    if (failure) {
        // A module bug must not leave the controller waiting for ever.
        const std::string text = util::exception_text(failure);
        command_router_logger.error("command handler failed", {{"command", type}, {"error", text}});
        // Fills `outcome`, which a throw left empty; from here on it holds a value on both paths
        // and may be dereferenced.
        outcome = std::unexpected(CommandError::message(fmt::format("internal error: {}", text)));
    }

    CommandResponse response;
    response.request_id = std::move(request_id);
    response.success = outcome->has_value();
    if (outcome->has_value()) {
        // The first star opens the optional, the second the expected result inside it.
        response.data = std::move(**outcome);
    } else {
        response.error = outcome->error().display();
    }
    co_await send_command_response(context->outbound, std::move(response));
}

}  // namespace tamber_worker::router
