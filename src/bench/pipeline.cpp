/*
 * Takes one benchmark request from admission to teardown in a single coroutine. Runs without a
 * corpus, or whose corpus could be staged, become profiles; the others get their result at once.
 * The profiles share one launched engine and are measured against it in request order, so the end
 * of the engine also ends the profiles behind it. Cancellation arrives through the shared run
 * control, which is looked at between steps and while a corpus is staged. A heartbeat task repeats
 * the shared progress meanwhile, and the GPU reservation is given back only after the engine has
 * been stopped.
 */
#include "bench/pipeline.hpp"

#include <limits>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "bench/corpus.hpp"
#include "bench/harness_run.hpp"
#include "bench/progress.hpp"
#include "bench/result.hpp"
#include "util/log.hpp"
#include "node/engine_runtime.hpp"
#include "router/events.hpp"
#include "staging/module.hpp"
#include "util/blocking.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::bench {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

const log::Target pipeline_logger{"tamber_worker::bench::pipeline"};

// How often a wait on the run control looks at the cancellation flags again,
// besides the wake-ups it is given.
constexpr auto kCancelPoll = std::chrono::milliseconds(250);

// An absent text becomes an explicit JSON null, so the member is still present in the object; an
// empty text stays an empty string and is not folded into null.
json::Value optional_text(const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value(nullptr);
}

// The module is a local of this coroutine, so it has to stay suspended here until the handling
// ends. Returning the awaitable directly would destroy the module while its handler still runs.
asio::awaitable<router::CommandResult> launch_through_staging(json::Value payload, const router::ModuleContext& context) {
    auto module = staging::make_staging_module();
    auto handling = module->handle("cmd:launch_recipe", std::move(payload), context);
    co_return co_await std::move(handling);
}

// Only the first GPU of the request is read. The checks run before the cast: an empty list must
// not reach front(), and a negative or too large id would otherwise wrap round to some other GPU's
// index.
asio::awaitable<std::optional<BenchGpuTelemetry>> read_telemetry(const router::ModuleContext& context,
                                                                 std::span<const std::int64_t> gpu_ids) {
    if (gpu_ids.empty() || !context.gpu || gpu_ids.front() < 0 ||
        gpu_ids.front() > std::numeric_limits<std::uint32_t>::max()) {
        co_return std::nullopt;
    }
    // The lambda holds its own copies of the backend handle and the index, so the blocking job
    // does not reach back into the context.
    auto read = [backend = context.gpu, index = static_cast<std::uint32_t>(gpu_ids.front())] {
        return backend->control_state(index);
    };
    co_return co_await util::run_blocking(context.blocking.get(), std::move(read));
}

// What a corpus staging ended with, as the waiting pipeline sees it.
struct CorpusWait {
    // Cancelled is the default, so a plain CorpusWait{} means a cancelled wait. The directory is
    // filled in only for Staged and the failure text only for Failed.
    enum class End { Staged, Failed, Cancelled } end = End::Cancelled;
    fs::path directory;
    std::string failure;
};

// Stages the run's corpus while watching the run control: a cancellation of
// the run abandons the staging (its blocking job finishes on its own and
// never leaves a partial file under the final name).
asio::awaitable<CorpusWait> stage_corpus_or_cancel(std::shared_ptr<const router::ModuleContext> context,
                                                   BenchRunControl& control, const protocol::BenchRun& run) {
    // Shared between this wait and the staging task. It lives on the heap because after a
    // cancellation this coroutine returns without waiting for the task, which may still touch the
    // slot.
    struct Slot {
        explicit Slot(const asio::any_io_executor& executor) : bell(executor) {}
        core::Doorbell bell;
        std::mutex mutex;
        // The outer optional tells whether the staging has finished, the inner expected whether it
        // succeeded.
        std::optional<std::expected<fs::path, std::string>> result;
    };
    const auto executor = co_await asio::this_coro::executor;
    auto slot = std::make_shared<Slot>(executor);
    // The lambda captures nothing and gets all it needs as parameters. Parameters are kept in the
    // coroutine frame, whereas captures would die with the temporary lambda at the end of this
    // statement.
    auto staging = core::spawn_task(
        executor, "bench corpus staging",
        [](std::shared_ptr<const router::ModuleContext> context, protocol::CorpusSpec spec, std::string profile,
           std::shared_ptr<Slot> slot) -> asio::awaitable<void> {
            auto stage = stage_prompt_corpus(*context, std::move(spec), std::move(profile));
            auto staged = co_await std::move(stage);
            {
                // The result is stored before the bell rings, so a waiter woken by it finds the
                // result. The lock ends with its block and is not held while ringing.
                std::lock_guard lock(slot->mutex);
                slot->result = std::move(staged);
            }
            slot->bell.ring();
        }(context, *run.corpus, run.load_profile, slot));

    asio::steady_timer poll(executor);
    for (;;) {
        {
            std::lock_guard lock(slot->mutex);
            // The result is looked at before the cancellation flag: a staging that finished just
            // as the run was cancelled still counts as staged, and the cancellation is then caught
            // before the profile is measured.
            if (slot->result) {
                if (*slot->result) co_return CorpusWait{.end = CorpusWait::End::Staged, .directory = **slot->result};
                co_return CorpusWait{.end = CorpusWait::End::Failed, .failure = slot->result->error()};
            }
        }
        if (is_bench_cancelled(control, run.result_id)) {
            staging.abort();
            co_return CorpusWait{};
        }
        poll.expires_after(kCancelPoll);
        // Whichever wait ends first cancels the other two. Which one it was does not matter, since
        // the loop checks both conditions again; the timer bounds the delay when a flag changes
        // without a wake-up.
        co_await (control.waiter.wait() || slot->bell.wait() || poll.async_wait(asio::use_awaitable));
    }
}

// The launch reply's engine: its container id, port and host.
std::optional<BenchEngineSession> engine_session_of(const json::Value& reply) {
    // Gives nothing unless the reply has both a container id and a port that fits 16 bits. A port
    // of 70000 is refused here; the cast alone would turn it into 4464. A missing or empty host
    // leaves the session's own default in place.
    const std::string* id = json::text_member(reply, "dockerContainerId");
    const auto port = json::unsigned_member(reply, "apiPort");
    if (id == nullptr || !port || *port > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
    BenchEngineSession session{.container_id = *id, .api_port = static_cast<std::uint16_t>(*port)};
    if (const std::string* host = json::text_member(reply, "engineHost"); host != nullptr && !host->empty()) {
        session.engine_host = *host;
    }
    return session;
}

}  // namespace

// The default applies only when the member is absent: no list gives {0}, while a list that is
// present but empty stays empty, and the telemetry read then yields nothing.
std::vector<std::int64_t> bench_gpu_ids(const protocol::RunBenchmarkPayload& payload) {
    return payload.gpu_ids.value_or(std::vector<std::int64_t>{0});
}

// Needs at least one run, because the name is built from the first one: recipe 7 with first
// benchmark 42 gives "bench-infer-7-42". Optional members that are absent are written as null
// rather than left out.
json::Value bench_launch_payload(const protocol::RunBenchmarkPayload& payload, std::span<const std::int64_t> gpu_ids) {
    const auto& engine = payload.engine;
    json::Value engine_object = json::Value::object();
    engine_object["name"] = optional_text(engine.name);
    engine_object["dockerImage"] = engine.docker_image;
    engine_object["argsMap"] = optional_text(engine.args_map);
    engine_object["processCommand"] = optional_text(engine.process_command);
    engine_object["healthCheck"] = optional_text(engine.health_check);
    json::Value patterns = json::Value::array();
    for (const auto& pattern : engine.failure_patterns) patterns.push_back(json::write(pattern));
    engine_object["failurePatterns"] = std::move(patterns);
    engine_object["source"] = engine.source.value_or(json::Value(nullptr));

    json::Value model = json::Value::object();
    model["hfRepo"] = payload.model.hf_repo;
    for (auto it = payload.model.kept.begin(); it != payload.model.kept.end(); ++it) {
        json::append_member(model, it.key(), it.value());
    }

    json::Value actions = json::Value::array();
    for (const auto& action : payload.engine_actions) actions.push_back(json::write(action));

    json::Value launch = json::Value::object();
    launch["name"] = fmt::format("bench-infer-{}-{}", payload.recipe_id, payload.runs.front().benchmark_id);
    launch["gpuIds"] = std::vector<std::int64_t>(gpu_ids.begin(), gpu_ids.end());
    launch["engine"] = std::move(engine_object);
    launch["model"] = std::move(model);
    launch["recipeParams"] = payload.recipe_params;
    launch["fixedArgs"] = optional_text(payload.fixed_args);
    launch["engineActions"] = std::move(actions);
    launch["vram"] = payload.vram.value_or(json::Value(nullptr));
    launch["hfToken"] = optional_text(payload.hf_token);
    return launch;
}

// Needs at least one run in the payload. The arguments are taken by value so that they live in the
// coroutine frame for the whole request; ctx, first and the failure patterns refer into them.
asio::awaitable<void> run_benchmark_pipeline(protocol::RunBenchmarkPayload payload, GpuReservation reservation,
                                             std::optional<std::string> update_pubkey,
                                             std::shared_ptr<const router::ModuleContext> context,
                                             std::shared_ptr<BenchRunControl> control, BenchPipelineOptions options) {
    const router::ModuleContext& ctx = *context;
    const std::vector<std::int64_t> gpu_ids = bench_gpu_ids(payload);
    const protocol::BenchRun& first = payload.runs.front();

    // Step 1: progress, heartbeat, facts.
    auto progress = std::make_shared<BenchProgress>(first.benchmark_id, first.result_id, "launching");
    auto heartbeat = core::spawn_task(ctx.executor, "bench progress heartbeat",
                                      bench_progress_heartbeat(context, progress, options.heartbeat_period));
    // However the pipeline ends, no progress event follows its end.
    struct AbortOnExit {
        core::TaskHandle task;
        ~AbortOnExit() { task.abort(); }
    } heartbeat_guard{heartbeat};
    // Creating the progress sends nothing, and the heartbeat first repeats it a full period later,
    // so this call gives the controller its first event.
    set_bench_phase(ctx, *progress, "launching", std::nullopt);
    auto reading = read_telemetry(ctx, gpu_ids);
    // Read once, before the engine is launched; the same reading goes with the later results that
    // carry telemetry.
    const std::optional<BenchGpuTelemetry> telemetry = co_await std::move(reading);
    auto gathering = gather_bench_environment(ctx, gpu_ids, telemetry, options.environment);
    const BenchJobEnvironment environment = co_await std::move(gathering);

    // Step 2: admission.
    std::vector<BenchProfile> profiles;
    // Each run leaves this loop either as a profile or with its result already sent. A failed or
    // cancelled corpus drops only its own run, and the next ones are still staged, one after the
    // other.
    for (const protocol::BenchRun& run : payload.runs) {
        const auto run_started = Clock::now();
        if (is_bench_cancelled(*control, run.result_id)) {
            bench_result_json(ctx, run, Clock::now() - run_started, bench_cancelled_outcome(), std::nullopt, telemetry);
            continue;
        }
        if (!run.corpus) {
            profiles.push_back(BenchProfile{.run = run});
            continue;
        }
        auto staging = stage_corpus_or_cancel(context, *control, run);
        CorpusWait staged = co_await std::move(staging);
        switch (staged.end) {
            case CorpusWait::End::Staged:
                profiles.push_back(BenchProfile{.run = run, .corpus_dir = std::move(staged.directory)});
                break;
            case CorpusWait::End::Failed:
                bench_result_json(ctx, run, Clock::now() - run_started,
                                  bench_failure(kModelStagingCode, "BenchCorpusError",
                                                fmt::format("corpus staging: {}", staged.failure)),
                                  std::nullopt, telemetry);
                break;
            case CorpusWait::End::Cancelled:
                bench_result_json(ctx, run, Clock::now() - run_started, bench_cancelled_outcome(), std::nullopt,
                                  telemetry);
                break;
        }
    }

    // Same order as the profiles, and only the admitted runs: the ones turned away above already
    // have their result and must not be reported a second time when the launch fails.
    std::vector<protocol::BenchRun> profile_runs;
    for (const auto& profile : profiles) profile_runs.push_back(profile.run);
    const auto& patterns = payload.engine.failure_patterns;

    // With no profile left, no engine is launched and control goes straight to the teardown.
    if (!profiles.empty()) {
        // Step 3: the engine.
        const auto launch_started = Clock::now();
        // Chosen before the launch and kept for the whole request, so the log collection, the
        // liveness checks and the final stop all go through the same control.
        auto engine_control =
            options.engine_control ? options.engine_control() : engine_control_for(node::engine_runtime_name());
        auto launch_payload = bench_launch_payload(payload, gpu_ids);
        auto launching = options.launch ? options.launch(std::move(launch_payload), ctx)
                                        : launch_through_staging(std::move(launch_payload), ctx);
        const router::CommandResult launched = co_await std::move(launching);
        std::optional<BenchEngineSession> engine;
        // The engine stays empty both when the launch failed and when its reply names no usable
        // endpoint. Either way every admitted run is reported here and the measuring below is
        // skipped.
        if (!launched) {
            report_unrun_profiles<router::CommandError>(
                ctx, profile_runs, launch_started, telemetry, launched.error(),
                [&patterns](const router::CommandError& error) { return classify_launch_error(error, patterns); });
        } else if (engine = engine_session_of(*launched); !engine) {
            // There is no error value in this case, so 0 merely fills the parameter and the
            // callback ignores it.
            report_unrun_profiles<int>(ctx, profile_runs, launch_started, telemetry, 0,
                                       [](const int&) { return missing_engine_endpoint_outcome(); });
            // An engine the reply names but cannot be measured would hold its
            // GPUs for good: it is stopped again.
            if (const std::string* id = json::text_member(*launched, "dockerContainerId")) {
                auto stopping = engine_control->stop_and_remove(*id);
                co_await std::move(stopping);
            }
        }

        if (engine) {
            progress->set_engine(ctx, {.docker_container_id = engine->container_id, .api_port = engine->api_port});

            // Step 4: the profiles.
            for (std::size_t i = 0; i < profiles.size(); ++i) {
                const BenchProfile& profile = profiles[i];
                // Once set, the end reason holds for the rest of the loop: if the engine is gone
                // after the first of three profiles, the second and third are reported as not run,
                // without a pause or a measurement.
                if (engine->end_reason) {
                    router::emit_benchmark_complete(ctx.outbound,
                                                    not_run_result_object(ctx.node_id, profile.run, *engine->end_reason));
                    continue;
                }
                // Catches a profile cancelled by its own result id while the request goes on. It
                // leaves the end reason alone, so the next profile is still measured.
                if (is_bench_cancelled(*control, profile.run.result_id)) {
                    bench_result_json(ctx, profile.run, Clock::duration::zero(), bench_cancelled_outcome(), std::nullopt,
                                      telemetry);
                    continue;
                }
                // Depends on the position, not on whether something was measured: the second
                // profile pauses even if the first was cancelled. The "settling" event still
                // carries the previous ids, as start_profile comes after it.
                if (i > 0) {
                    set_bench_phase(ctx, *progress, "settling", std::nullopt);
                    asio::steady_timer settle(co_await asio::this_coro::executor, options.settle_pause);
                    co_await settle.async_wait(asio::use_awaitable);
                }
                progress->start_profile(profile.run.benchmark_id, profile.run.result_id);
                // The first profile's time starts at the launch, so it includes bringing up the
                // engine: a 90 s launch and a 60 s measurement give 150 s. Later profiles count
                // only from their own start.
                const auto profile_started = i == 0 ? launch_started : Clock::now();

                auto measuring = run_bench_profile(ProfileRun{
                    .profile = profile,
                    .engine = *engine,
                    .environment = environment,
                    .gpu_ids = gpu_ids,
                    .payload = payload,
                    .update_pubkey = update_pubkey,
                    .control = *control,
                    .progress = progress,
                    .engine_control = engine_control,
                    .context = context,
                    .engine_watch_period = options.engine_watch_period,
                });
                BenchOutcome outcome = co_await std::move(measuring);
                std::optional<std::string> logs;
                // Logs are collected now, while the container has not yet been removed by the
                // clean-up. They refine the outcome only for an unclassified recipe failure; an
                // out-of-memory outcome or one already classified stays as it is and just carries
                // the logs.
                if (outcome.is_failed_or_oom()) {
                    auto collecting = collect_failure_logs(*engine_control, engine->container_id);
                    logs = co_await std::move(collecting);
                    if (logs && outcome.kind == BenchOutcome::Kind::Failed &&
                        outcome.failure_kind == BenchFailureKind::Recipe && !outcome.classification) {
                        outcome = classify_profile_failure(std::move(outcome), patterns, *logs);
                    }
                }
                bench_result_json(ctx, profile.run, Clock::now() - profile_started, std::move(outcome), std::move(logs),
                                  telemetry);

                // Tests the flag for the whole request, not that of a single profile. The liveness
                // check is made only without such a cancellation, so the cancel reason is the one
                // the remaining profiles report.
                if (control->cancelled.load()) {
                    engine->end_reason = control->cancel_reason();
                } else {
                    auto checking = check_engine_alive(*engine_control, engine->container_id);
                    if (co_await std::move(checking) == EngineLiveness::Gone) {
                        engine->end_reason = std::string(kEngineGoneReason);
                    }
                }
            }

            // Step 5: clean-up through the runtime that launched the engine.
            set_bench_phase(ctx, *progress, "cleanup", std::nullopt);
            // Reached however the loop went, also when the engine was found gone or the request
            // was cancelled.
            auto stopping = engine_control->stop_and_remove(engine->container_id);
            co_await std::move(stopping);
        }
    }

    // Step 6: teardown; the GPUs are free once the reservation goes.
    heartbeat.abort();
    co_await heartbeat.wait();
    pipeline_logger.debug("benchmark request finished", {{"result_id", first.result_id}});
    reservation.release();
}

}  // namespace tamber_worker::bench
