/*
 * Answers the "led" commands and reports whether lighting is available. A command is turned away
 * in the process runtime, then goes to the discovery refresh, the external program or the intent
 * path. The intent path reads the payload, finds the cards through the GPU backend where the
 * intent needs them, and runs the lighting work as a blocking job on the pool. Those jobs share
 * one LedSharedState by shared pointer, and a job that throws becomes a command error instead of
 * an escaping exception, cancellation aside.
 */
#include "lighting/module.hpp"

#include <array>

#include <fmt/format.h>

#include "gpu/backend.hpp"
#include "gpu/privilege.hpp"
#include "lighting/effect_jobs.hpp"
#include "lighting/led_program.hpp"
#include "lighting/led_request.hpp"
#include "lighting/led_status.hpp"
#include "lighting/locate.hpp"
#include "node/engine_runtime.hpp"
#include "node/manifest.hpp"
#include "util/blocking.hpp"
#include "util/exception_text.hpp"
#include "util/white_space.hpp"

namespace tamber_worker::lighting {

namespace {

namespace asio = boost::asio;
using router::CommandError;
using router::CommandResult;

// handle() compares only the refresh name, so a command added here without a branch there is
// treated as a host_led request.
constexpr std::array<std::string_view, 2> kLedCommands{"cmd:host_led", "cmd:host_led_refresh"};
// Used both for the refusal in handle() and for the capability detail, so the two give the same
// reason.
constexpr std::string_view kProcessRuntimeDetail = "i2c controls unavailable in process runtime";
constexpr std::string_view kNativeDetail = "native i2c RGB locate (ENE/MSI/Gigabyte/EVGA/PNY/Galax/Colorful)";
constexpr std::string_view kFallbackDetail = "manifest ledBinary fallback (native i2c locate unavailable)";
constexpr std::string_view kUnavailableDetail = "unavailable: no native i2c RGB locate and no ledBinary configured";

// A blocking lighting task on the pool; a task that cannot deliver its result
// fails the command with "{what} task failed: {why}".
template <class Job>
asio::awaitable<CommandResult> run_led_task(asio::thread_pool& pool, std::string_view what, Job job) {
    // Carries the text out of the handlers, so both kinds of failure end in the one reply below.
    std::string failure;
    try {
        co_return co_await util::run_blocking(pool, std::move(job));
    } catch (const boost::system::system_error& error) {
        // Cancellation is not a job failure: it travels on as an exception rather than turning
        // into a "task failed" reply.
        if (error.code() == asio::error::operation_aborted) throw;
        failure = error.what();
    } catch (...) {
        failure = util::exception_text(std::current_exception());
    }
    co_return std::unexpected(CommandError::message(fmt::format("{} task failed: {}", what, failure)));
}

// Returns whatever type the lookup itself returns. Unlike run_led_task it catches nothing, so an
// exception from a lookup leaves the command as an exception.
template <class Lookup>
asio::awaitable<decltype(std::declval<Lookup&>()())> run_lookup(asio::thread_pool& pool, Lookup lookup) {
    co_return co_await util::run_blocking(pool, std::move(lookup));
}

// Reads the payload before any pool work, so a malformed request costs no card lookup.
// "effect_batch" has its own reader and is picked out first; of the single-card intents, whatever
// is neither Clear nor Effect ends as a locate.
asio::awaitable<CommandResult> handle_intent(const std::shared_ptr<LedSharedState>& state, const json::Value& payload,
                                             const router::ModuleContext& context) {
    // Jobs hold their own reference: a job outlives a command that is dropped while it runs.
    const std::shared_ptr<LedSharedState> shared = state;
    asio::thread_pool& pool = context.blocking.get();
    std::shared_ptr<gpu::GpuBackend> backend = context.gpu;
    const json::Value* intent = json::member_of(payload, "intent");
    // The type test must come before get_ref, which throws on a value that is not a string. A
    // missing or non-string intent falls through to read_led_request.
    if (intent != nullptr && intent->is_string() && intent->get_ref<const std::string&>() == "effect_batch") {
        auto batch = read_led_batch(payload);
        if (!batch) co_return std::unexpected(std::move(batch.error()));
        auto lookup = [backend, indices = batch->gpu_indices] { return resolve_led_batch_targets(*backend, indices); };
        auto targets = co_await run_lookup(pool, std::move(lookup));
        if (!targets) co_return std::unexpected(std::move(targets.error()));
        // The job owns its inputs: context is only a reference, so the manifest path is copied out
        // of it, and the targets and the effect are moved in.
        auto job = [shared, manifest = context.manifest_path, targets = std::move(*targets),
                    effect = std::move(batch->effect)] { return run_led_effect_batch(*shared, manifest, targets, effect); };
        co_return co_await run_led_task(pool, "effect batch", std::move(job));
    }

    auto request = read_led_request(payload);
    if (!request) co_return std::unexpected(std::move(request.error()));
    // Answered before the card lookup, because clear_locate_task needs the index alone; a card the
    // backend cannot find does not stop a clear here.
    if (request->intent == LedIntent::Clear) {
        auto job = [shared, index = request->gpu_index] { return clear_locate_task(*shared, index); };
        co_return co_await run_led_task(pool, "clear", std::move(job));
    }
    auto lookup = [backend, index = request->gpu_index] { return find_led_gpu(*backend, index); };
    auto identity = co_await run_lookup(pool, std::move(lookup));
    if (!identity) co_return std::unexpected(std::move(identity.error()));
    if (request->intent == LedIntent::Effect) {
        // Relies on read_led_request having filled effect for this intent, as the optional is
        // dereferenced here.
        auto job = [shared, manifest = context.manifest_path, index = request->gpu_index, identity = std::move(*identity),
                    effect = std::move(*request->effect)] {
            return apply_and_persist_led_effect(*shared, manifest, index, identity, effect);
        };
        co_return co_await run_led_task(pool, "effect", std::move(job));
    }
    // The initialisers follow the member order of LocateInput, so a field added there has to be
    // matched here.
    auto job = [shared, input = LocateInput{context.manifest_path, request->gpu_index, std::move(*identity),
                                            std::move(request->restore_effect)}] { return locate_gpu(*shared, input); };
    co_return co_await run_led_task(pool, "locate", std::move(job));
}

}  // namespace

std::span<const std::string_view> LedModule::commands() const { return kLedCommands; }

asio::awaitable<CommandResult> LedModule::handle(std::string type, json::Value payload,
                                                 const router::ModuleContext& context) {
    if (node::engine_runtime_name() == "process") {
        co_return std::unexpected(CommandError::capability_unavailable(std::string(kProcessRuntimeDetail)));
    }
    if (type == "cmd:host_led_refresh") co_return co_await refresh_led_discovery(shared_, context);
    // A payload with both "intent" and "args" takes the intent path; only "args" without "intent"
    // reaches the external program.
    const bool has_intent = payload.is_object() && payload.contains("intent");
    if (!has_intent && payload.is_object() && payload.contains("args")) {
        co_return co_await run_led_program(std::move(payload), context);
    }
    co_return co_await handle_intent(shared_, payload, context);
}

// Depends on its arguments alone, in order of precedence: process runtime, root, then led_binary.
// Without root, a led_binary of "  " counts as unset and the answer stays unavailable, while a
// non-blank one makes it available with the fallback detail.
router::Capability led_capability(bool process_runtime, bool root, const std::optional<std::string>& led_binary) {
    if (process_runtime) return {.name = "led", .available = false, .detail = std::string(kProcessRuntimeDetail)};
    router::Capability capability{.name = "led",
                                  .available = root,
                                  .detail = std::string(root ? kNativeDetail : kUnavailableDetail)};
    if (!root && led_binary && !util::is_blank(*led_binary)) {
        capability.available = true;
        capability.detail = std::string(kFallbackDetail);
    }
    return capability;
}

router::Capability LedModule::describe(const router::ModuleContext& context) const {
    // Answered before the manifest is loaded; led_capability ignores the other two arguments in
    // this case.
    if (node::engine_runtime_name() == "process") return led_capability(true, false, std::nullopt);
    const auto manifest = node::Manifest::from_json(context.manifest_path);
    return led_capability(false, gpu::running_as_root(), manifest ? manifest->led_binary : std::nullopt);
}

std::optional<json::Value> LedModule::status(const router::ModuleContext& context) const {
    return led_status(shared_, context);
}

std::unique_ptr<router::Module> make_led_module() { return std::make_unique<LedModule>(process_led_state()); }

}  // namespace tamber_worker::lighting
