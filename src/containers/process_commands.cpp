/*
 * Serves the cmd:docker_ commands with child processes in place of containers. A table maps each
 * type to its handler, and the handlers meet in the process-wide workload registry: a launch
 * enters its child under an id made from name and pid, and the other commands find it by that id.
 * Stop and remove both end the process, but only remove drops the entry that a later start needs.
 * The handlers hold the registry lock in short scopes that end before they suspend.
 */
#include "containers/process_commands.hpp"

#include <csignal>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/config.hpp"
#include "core/task.hpp"
#include "engine/gpu_claims.hpp"
#include "engine/launch_helpers.hpp"
#include "engine/process/spawn.hpp"
#include "engine/process/workloads.hpp"
#include "protocol/white_space.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::containers {

namespace asio = boost::asio;
namespace process = engine::process;
using router::CommandError;
using router::CommandResult;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kEngineCommandVariable = "TMBR_PROCESS_ENGINE_COMMAND";
// Stands in for a missing "name" in the workload id and in the entry.
constexpr std::string_view kDefaultEngineName = "engine";
// A wait this long is as good as unbounded (the module's limit ends it long
// before), and the deadline cannot overflow the clock.
constexpr std::uint64_t kLongestProcessWaitMs = 365ull * 24 * 3600 * 1000;

// ---------------------------------------------------------------------------
// Lenient payload reading: a key that is missing or of another JSON type is
// absent; a payload that is no object has no keys.

const json::Value* member(const json::Value& payload, std::string_view key) {
    if (!payload.is_object()) return nullptr;
    const auto found = payload.find(key);
    // Points into the payload itself, so the result is valid only as long as the payload is.
    return found == payload.end() ? nullptr : &*found;
}

std::optional<std::string> string_member(const json::Value& payload, std::string_view key) {
    const json::Value* value = member(payload, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<std::uint64_t> unsigned_member(const json::Value& payload, std::string_view key) {
    const json::Value* value = member(payload, key);
    if (value == nullptr) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    }
    return std::nullopt;
}

// Checks only that the id is there and is a text; what an unknown id means is left to each
// command.
std::expected<std::string, CommandError> container_id_of(const json::Value& payload) {
    auto id = string_member(payload, "containerId");
    if (!id) return std::unexpected(CommandError::bad_payload("containerId is required"));
    return std::move(*id);
}

// The payload's environment entries whose values are texts, in object order.
std::vector<std::pair<std::string, std::string>> string_entries(const json::Value& payload, std::string_view key) {
    std::vector<std::pair<std::string, std::string>> entries;
    const json::Value* object = member(payload, key);
    if (object == nullptr || !object->is_object()) return entries;
    for (const auto& [name, value] : object->items()) {
        // Other values are skipped, not converted: {"A":"1","B":2} gives only A.
        if (value.is_string()) entries.emplace_back(name, value.get<std::string>());
    }
    return entries;
}

// The integer GPU ids (signed 64-bit range) as "0,2"; other elements skipped.
std::string gpu_list_of(const json::Value& payload) {
    std::string list;
    const json::Value* ids = member(payload, "gpuIds");
    if (ids == nullptr || !ids->is_array()) return list;
    for (const json::Value& id : *ids) {
        std::optional<std::int64_t> number;
        if (id.is_number_unsigned()) {
            // A larger number would turn negative in the cast, so it is skipped like an element
            // that is no integer.
            if (id.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                number = static_cast<std::int64_t>(id.get<std::uint64_t>());
            }
        } else if (id.is_number_integer()) {
            number = id.get<std::int64_t>();
        }
        if (!number) continue;
        if (!list.empty()) list += ',';
        list += std::to_string(*number);
    }
    return list;
}

// Splits at white space and knows no quoting: --name "a b" becomes three words, with the quote
// marks left in them.
std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> words;
    for (std::string_view word : protocol::split_white_space(text)) words.emplace_back(word);
    return words;
}

// Reduces a launch error to a plain message: a CommandError keeps its text but not its kind, and
// the other alternative is reported as a port conflict.
CommandError plain(const engine::LaunchError& error) {
    if (const auto* command = std::get_if<CommandError>(&error)) return CommandError::message(command->text());
    return CommandError::message("host port conflict");
}

asio::awaitable<void> pause_for(Clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// A stop runs as a task of its own: a command dropped at its time limit must
// not leave an engine that ignored SIGTERM running after its entry was taken
// out of the registry, where nothing would ever stop it.
asio::awaitable<void> stop_to_the_end(std::string workload_id, bool keep_entry, std::chrono::milliseconds grace) {
    const core::TaskHandle stop =
        core::spawn_task(co_await asio::this_coro::executor, "process workload stop",
                         process::stop_process_workload(std::move(workload_id), keep_entry, grace));
    // A caller that is not dropped still gets a finished stop, which process_restart needs before
    // it starts the process again.
    co_await stop.wait();
}

// ---------------------------------------------------------------------------
// The commands

struct ProcessCommandCall {
    // Owned by the handler's frame, because the call is passed by value; references into it stay
    // valid while the handler is suspended.
    json::Value payload;
    std::shared_ptr<const router::ModuleContext> context;
    ProcessCommandOptions options;
};

// Whatever can refuse the launch is checked before the spawn. After it, a failure must also stop
// the process again, as the failed state write below does.
asio::awaitable<CommandResult> process_launch(ProcessCommandCall call) {
    const json::Value& payload = call.payload;
    const auto image = string_member(payload, "image");
    if (!image) co_return std::unexpected(CommandError::bad_payload("image is required"));
    // A port is a TCP port: a larger number would be cut to another one.
    std::uint16_t port = 0;
    // A missing, negative or non-numeric port leaves 0. A port of 70000 is refused; the cast would
    // have made it 4464.
    if (const auto requested = unsigned_member(payload, "port")) {
        if (*requested > std::numeric_limits<std::uint16_t>::max()) {
            co_return std::unexpected(
                CommandError::bad_payload(fmt::format("port {} is not a TCP port (0 to 65535)", *requested)));
        }
        port = static_cast<std::uint16_t>(*requested);
    }
    // The image is not what runs: the program comes from the environment variable, and the image
    // is only checked here and recorded in the entry.
    if (auto baked = engine::check_baked_engine_image(*image); !baked) {
        co_return std::unexpected(CommandError::capability_unavailable(std::move(baked.error())));
    }
    // data() is null-terminated here because the view covers a whole string literal.
    const auto engine_command = core::env_var_nonempty(kEngineCommandVariable.data());
    std::vector<std::string> words = engine_command ? words_of(*engine_command) : std::vector<std::string>{};
    // Also catches a variable that holds only white space, so words.front() below has an element
    // to read.
    if (words.empty()) {
        co_return std::unexpected(CommandError::capability_unavailable(
            fmt::format("{} is required for process runtime", kEngineCommandVariable)));
    }

    process::ProcessSpawnParams params;
    params.program = std::move(words.front());
    // Moving the program out leaves its slot in the vector, so the arguments still begin at the
    // second word.
    params.args.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
    // The payload adds arguments after those of the variable and cannot choose the program. With
    // "run serve" in the variable and "--port 9" in the payload, `run` gets serve, --port and 9.
    if (const auto command = string_member(payload, "command")) {
        for (std::string& word : words_of(*command)) params.args.push_back(std::move(word));
    }
    params.env = string_entries(payload, "env");
    params.cuda_visible_devices = gpu_list_of(payload);

    const std::shared_ptr<const router::ModuleContext>& context = call.context;
    auto spawned = process::spawn_engine_process(params, context->executor);
    if (!spawned) co_return std::unexpected(CommandError::message(spawned.error().display()));
    const pid_t pid = spawned->child->pid();
    const std::string engine_name = string_member(payload, "name").value_or(std::string(kDefaultEngineName));
    // Name "engine" and pid 4321 give "process-engine-4321"; the pid tells apart workloads
    // launched under one name.
    const std::string workload_id = fmt::format("process-{}-{}", engine_name, pid > 0 ? pid : 0);
    // Claims are kept under the workload id, so they can be made only once the pid is known.
    engine::claim_gpus(workload_id, params.cuda_visible_devices);

    const std::filesystem::path state_path = process::process_state_path(context->runtime_dir);
    {
        // This scope must close before the co_await below: a lock held across a suspension would
        // block every other user of the registry, and might be released on another thread.
        auto registry = process::process_workloads().lock();
        registry.insert(workload_id, process::ProcessWorkload{
                                         .child = spawned->child,
                                         .spawn = params,
                                         .name = engine_name,
                                         .engine = engine_name,
                                         .engine_image = *image,
                                         .state_path = state_path,
                                         .process_group = pid > 0 ? std::optional<std::int32_t>(pid) : std::nullopt,
                                         .exit_code = std::nullopt,
                                         .log_tail = spawned->log_tail,
                                         .context = context,
                                         .port = port,
                                         .exit_handled = false,
                                     });
    }
    // Guards the suspension during the state write, where the command can be dropped while the
    // process runs and its id was never reported. Both ways past the write disarm it.
    process::AbandonedLaunchStop abandoned(workload_id, context->executor);
    auto persisting = process::persist_process_state(state_path, context->blocking.get());
    if (auto written = co_await std::move(persisting); !written) {
        abandoned.disarm();
        // The entry is dropped as well, because the caller gets an error and never learns the id.
        co_await stop_to_the_end(workload_id, false, call.options.stop_grace);
        co_return std::unexpected(CommandError::message(written.error().display()));
    }
    abandoned.disarm();
    // Started last, so a launch that was undone above has no watcher.
    process::spawn_process_exit_watcher(workload_id, context);
    co_return json::Value(workload_id);
}

// Ends in the same call as process_restart, but stops nothing first.
asio::awaitable<CommandResult> process_start(ProcessCommandCall call) {
    auto id = container_id_of(call.payload);
    if (!id) co_return std::unexpected(std::move(id.error()));
    auto restarting = process::restart_process_workload(*id, call.context);
    if (auto restarted = co_await std::move(restarting); !restarted) co_return std::unexpected(plain(restarted.error()));
    co_return json::Value(nullptr);
}

// A stopped workload keeps its entry, so that a later start or restart runs
// its command again; only a removal forgets it.
asio::awaitable<CommandResult> process_stop(ProcessCommandCall call) {
    auto id = container_id_of(call.payload);
    if (!id) co_return std::unexpected(std::move(id.error()));
    co_await stop_to_the_end(*id, /*keep_entry=*/true, call.options.stop_grace);
    co_return json::Value(nullptr);
}

asio::awaitable<CommandResult> process_remove(ProcessCommandCall call) {
    auto id = container_id_of(call.payload);
    if (!id) co_return std::unexpected(std::move(id.error()));
    co_await stop_to_the_end(*id, /*keep_entry=*/false, call.options.stop_grace);
    co_return json::Value(nullptr);
}

asio::awaitable<CommandResult> process_restart(ProcessCommandCall call) {
    auto id = container_id_of(call.payload);
    if (!id) co_return std::unexpected(std::move(id.error()));
    // Awaited to its end, so the old process is dealt with before the new one starts. The entry
    // must stay, since the restart below works from it.
    co_await stop_to_the_end(*id, /*keep_entry=*/true, call.options.stop_grace);
    auto restarting = process::restart_process_workload(*id, call.context);
    if (auto restarted = co_await std::move(restarting); !restarted) co_return std::unexpected(plain(restarted.error()));
    co_return json::Value(nullptr);
}

// An unknown id is no error: the reply says that it is not running, just as for a stopped
// workload.
asio::awaitable<CommandResult> process_inspect(ProcessCommandCall call) {
    auto id = container_id_of(call.payload);
    if (!id) co_return std::unexpected(std::move(id.error()));
    bool running = false;
    {
        auto registry = process::process_workloads().lock();
        if (const process::ProcessWorkload* workload = registry.find(*id); workload != nullptr && workload->child) {
            // A status that cannot be read counts as running.
            const auto exit = workload->child->peek_exit();
            // The outer layer is missing when the status could not be read, the inner one while
            // the process still runs. Peeking does not reap the child, so its exit code stays
            // available to whoever does.
            running = !exit || !exit->has_value();
        }
    }
    json::Value reply = json::Value::object();
    reply["id"] = *id;
    reply["state"] = json::Value::object();
    reply["state"]["running"] = running;
    co_return reply;
}

asio::awaitable<CommandResult> process_logs(ProcessCommandCall call) {
    auto id = container_id_of(call.payload);
    if (!id) co_return std::unexpected(std::move(id.error()));
    std::shared_ptr<process::LogTail> tail;
    {
        auto registry = process::process_workloads().lock();
        // Only the shared pointer is taken under the lock. The text is then built without it, and
        // the tail stays valid even if the workload is removed meanwhile.
        if (const process::ProcessWorkload* workload = registry.find(*id); workload != nullptr) tail = workload->log_tail;
    }
    // An unknown id gives an empty text, not an error.
    co_return json::Value(tail ? tail->text() : std::string());
}

// How a wait pass found the workload: still running, or ended (with the exit
// code of a normal exit).
struct WaitLook {
    bool running = false;
    std::optional<std::int32_t> exit_code;
};

WaitLook look_at_workload(std::string_view workload_id) {
    auto registry = process::process_workloads().lock();
    process::ProcessWorkload* workload = registry.find(workload_id);
    // Not registered counts as ended without a code, so a wait on an unknown or removed id answers
    // at once with a null "statusCode".
    if (workload == nullptr) return {};
    // The child has already been taken out of the entry, by an earlier look for example, so the
    // recorded code is the answer.
    if (!workload->child) return {.exit_code = workload->exit_code};
    const auto exit = workload->child->peek_exit();
    // An unreadable status counts as running: the wait goes on towards its deadline and does not
    // report an end nobody saw.
    if (!exit || !exit->has_value()) return {.running = true};
    // Ended: the outcome goes into the entry, and the exit watcher does the rest
    // (routes, claims, the state file and the "died" event). Whatever of the
    // group outlived its leader goes while the leader is still unreaped.
    (void)workload->child->signal_group(SIGKILL);
    // Must follow the kill: reaping frees the leader's pid, and the group number could then come
    // to belong to other processes.
    const auto status = workload->child->reap();
    // If the reap fails, the code seen by the peek is used.
    workload->exit_code = status ? status->code : (*exit)->code;
    // With child and group cleared, later looks take the recorded code, and the entry no longer
    // names a pid the system may have given to another process.
    workload->child.reset();
    workload->process_group.reset();
    return {.exit_code = workload->exit_code};
}

asio::awaitable<CommandResult> process_wait_exit(ProcessCommandCall call) {
    auto id = container_id_of(call.payload);
    if (!id) co_return std::unexpected(std::move(id.error()));
    // A missing or negative timeoutMs gets the default; 0 is kept and means a single look.
    const std::uint64_t timeout_ms =
        std::min(unsigned_member(call.payload, "timeoutMs").value_or(kDefaultProcessWaitMs), kLongestProcessWaitMs);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Looks before it tests the deadline, so a process that has already ended is reported even
        // with a timeout of 0.
        const WaitLook look = look_at_workload(*id);
        if (!look.running) {
            json::Value reply = json::Value::object();
            reply["statusCode"] = look.exit_code ? json::Value(*look.exit_code) : json::Value(nullptr);
            co_return reply;
        }
        // Only the wait gives up here; the process keeps running and can be waited for again.
        if (Clock::now() >= deadline) co_return std::unexpected(CommandError::message("process wait timed out"));
        // The deadline is tested only between pauses: with a timeout of 250 ms and a poll interval
        // of 100 ms the looks fall at about 0, 100, 200 and 300 ms, and the error comes at the
        // last.
        co_await pause_for(call.options.wait_poll_interval);
    }
}

using ProcessCommand = asio::awaitable<CommandResult> (*)(ProcessCommandCall);

struct ProcessCommandEntry {
    std::string_view type;
    ProcessCommand run;
};

// The module sends every cmd:docker_ type here under the process runtime, so a type left out of
// this table is answered with "no equivalent".
constexpr std::array<ProcessCommandEntry, 8> kProcessCommands{{
    {"cmd:docker_launch", process_launch},
    {"cmd:docker_start", process_start},
    {"cmd:docker_restart", process_restart},
    {"cmd:docker_stop", process_stop},
    {"cmd:docker_remove", process_remove},
    {"cmd:docker_inspect", process_inspect},
    {"cmd:docker_logs", process_logs},
    {"cmd:docker_wait_exit", process_wait_exit},
}};

}  // namespace

asio::awaitable<CommandResult> run_process_container_command(std::string type, json::Value payload,
                                                             std::shared_ptr<const router::ModuleContext> context,
                                                             ProcessCommandOptions options) {
    for (const ProcessCommandEntry& entry : kProcessCommands) {
        if (entry.type != type) continue;
        // The moves stand in a loop but run at most once, because the matching entry returns.
        auto running = entry.run(ProcessCommandCall{std::move(payload), std::move(context), options});
        co_return co_await std::move(running);
    }
    co_return std::unexpected(
        CommandError::capability_unavailable(fmt::format("process runtime has no equivalent for {}", type)));
}

}  // namespace tamber_worker::containers
