/*
 * Measures one profile by running the harness as a child process and turning what it prints, and
 * how it ends, into a BenchOutcome. run_bench_profile writes the job file, obtains the binary,
 * spawns it with two pipes and starts three tasks (standard output, standard error, engine watch)
 * that write into one shared LoopState and ring its bell. Its loop wakes on that bell, on the
 * cancel waiter or on a short poll. The child is reaped, the files are removed and the outcome is
 * chosen only after the tasks have been aborted and waited for.
 */
#include "bench/harness_run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "bench/harness_binary.hpp"
#include "node/trusted_file.hpp"
#include "protocol/envelope.hpp"
#include "util/log.hpp"
#include "engine/process/spawn.hpp"
#include "bench/harness_groups.hpp"
#include "util/atomic_file.hpp"
#include "util/run_program.hpp"
#include "util/system_text.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

extern char** environ;

namespace tamber_worker::bench {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using engine::process::EngineChild;

namespace {

const log::Target harness_run_logger{"tamber_worker::bench::harness_run"};

// How often the loop looks at the harness's exit and the cancellation flags
// besides the wake-ups it is given.
constexpr auto kLoopPoll = std::chrono::milliseconds(100);

// What the harness's readers and the engine watch tell the event loop.
struct LoopState {
    explicit LoopState(const asio::any_io_executor& executor) : bell(executor) {}

    // Rung by each task after its last update, with the mutex already released. A result event
    // alone does not ring it, because the loop has nothing to decide on it.
    core::Doorbell bell;
    // Guards the fields below, which the tasks write while the loop reads them.
    std::mutex mutex;
    bool stdout_done = false;
    bool stderr_done = false;
    // A later result event replaces an earlier one.
    std::optional<json::Value> result;
    std::string stderr_text;
    std::optional<EngineExitReport> engine_exit;
    bool engine_watch_done = false;
};

// The harness: a child leading its own process group, its two output pipes.
struct HarnessChild {
    std::shared_ptr<EngineChild> child;
    util::UniqueFd out;
    util::UniqueFd err;
};

// Gives the child default signal handling, an empty signal mask and, through group id 0, a new
// process group whose id is its own pid. That group is what lets a kill reach the harness and its
// helpers without hitting the worker.
class SpawnAttributes {
public:
    SpawnAttributes() {
        posix_spawnattr_init(&attributes_);
        sigset_t all;
        sigfillset(&all);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attributes_, &all);
        posix_spawnattr_setsigmask(&attributes_, &none);
        posix_spawnattr_setpgroup(&attributes_, 0);
        // The values set above take effect only for the attributes flagged here.
        posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    [[nodiscard]] const posix_spawnattr_t* get() const { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

// Starts the harness as `program --job job` and hands back the child with the reading ends of its
// two output pipes. Failures come back as the system's error text.
std::expected<HarnessChild, std::string> spawn_harness(const fs::path& program, const fs::path& job) {
    int out[2];
    int err[2];
    // Close-on-exec keeps these ends out of other children that the worker starts meanwhile. A
    // writing end inherited there would hold the pipe open after the harness is gone.
    if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(util::system_text(errno));
    util::UniqueFd out_read(out[0]);
    util::UniqueFd out_write(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0) return std::unexpected(util::system_text(errno));
    util::UniqueFd err_read(err[0]);
    util::UniqueFd err_write(err[1]);

    util::ChildFileActions actions;
    actions.stream(out_write.get(), STDOUT_FILENO).stream(err_write.get(), STDERR_FILENO);
    const posix_spawn_file_actions_t* file_actions = actions.get();
    if (actions.error() != 0) return std::unexpected(util::system_text(actions.error()));
    const SpawnAttributes attributes;
    std::string program_text = program.string();
    std::string flag = "--job";
    std::string job_text = job.string();
    char* argv[] = {program_text.data(), flag.data(), job_text.data(), nullptr};
    pid_t pid = 0;
    int error = 0;
    // A copy just written can be briefly busy while another thread's child
    // still holds its descriptor between fork and exec.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // posix_spawn returns its error number instead of setting errno. Only ETXTBSY is tried
        // again; 20 attempts with 25 ms after each come to about half a second before that error
        // is reported.
        error = ::posix_spawn(&pid, program_text.c_str(), file_actions, attributes.get(), argv, environ);
        if (error != ETXTBSY) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (error != 0) return std::unexpected(util::system_text(error));
    // Only the reading ends move out. The worker's own writing ends end with this function, as
    // they must for the readers to ever see the end of the output.
    return HarnessChild{std::make_shared<EngineChild>(pid), std::move(out_read), std::move(err_read)};
}

// Reads a pipe to its end, handing over each line without its line ending.
asio::awaitable<void> read_lines(util::UniqueFd fd, std::function<void(std::string_view)> on_line) {
    // The stream object takes over the descriptor and closes it when the coroutine ends.
    asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd.release());
    std::array<char, 8192> buffer{};
    // Carries the start of a line from one read to the next, since a read can stop in the middle
    // of a line.
    std::string pending;
    bool skipping = false;  // inside a line longer than the limit
    auto emit = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        on_line(line);
    };
    for (;;) {
        // Errors arrive as a value instead of an exception, so the end of the pipe is an ordinary
        // way out of the loop.
        auto [error, size] = co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        std::string_view chunk(buffer.data(), size);
        while (!chunk.empty()) {
            const auto end = chunk.find('\n');
            // Without a newline `end` is npos and the part is the whole chunk. Reads of `ab` and
            // then `c\nd` append ab, append c, emit `abc` and leave d pending.
            const std::string_view part = chunk.substr(0, end);
            if (!skipping) {
                pending.append(part);
                // Checked after each append, so the held text passes the limit by at most one
                // 8192-byte read. The line is then dropped whole, and its remaining bytes are
                // discarded up to the next newline.
                if (pending.size() > kMaxEventLineBytes) {
                    pending.clear();
                    skipping = true;
                }
            }
            if (end == std::string_view::npos) break;
            if (!skipping) emit(pending);
            pending.clear();
            skipping = false;
            chunk.remove_prefix(end + 1);
        }
        if (error) break;
    }
    // Output that ends without a final newline still yields its last line.
    if (!pending.empty() && !skipping) emit(pending);
}

// Stores a result event for the outcome and passes phase and point events on as progress. Anything
// else, such as broken JSON, an unknown event or a missing phase, is ignored, so stray output does
// not fail the run.
void handle_event_line(std::string_view raw, LoopState& state, const router::ModuleContext& context,
                       BenchProgress& progress) {
    const std::string_view line = util::trim_white_space(raw);
    // A line that is no UTF-8 text is passed over; reading goes on, so the
    // harness never blocks on a full pipe.
    if (line.empty() || !util::is_valid_utf8(line)) return;
    auto parsed = json::parse(line);
    if (!parsed || !parsed->is_object()) return;
    const std::string* event = json::text_member(*parsed, "event");
    if (event == nullptr) return;
    if (*event == "result") {
        std::lock_guard lock(state.mutex);
        // `event` points into the object moved away here, so nothing may read it afterwards.
        state.result = std::move(*parsed);
        return;
    }
    if (*event != "phase" && *event != "point") return;
    const std::string* phase = json::text_member(*parsed, "phase");
    if (phase == nullptr) return;
    std::optional<std::uint64_t> concurrency;
    // A phase event leaves the concurrency empty even if it has such a member.
    if (*event == "point") concurrency = json::unsigned_member(*parsed, "concurrency");
    set_bench_phase(context, progress, *phase, concurrency);
}

// A file that is missing or cannot be deleted does not change the outcome of the profile.
void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

std::expected<void, std::string> write_job_file(const fs::path& path, const json::Value& job) {
    if (auto written = node::write_trusted_file(path, json::dump(job), {}, node::MakeMissing::Yes); !written) {
        return std::unexpected(written.error().reason());
    }
    return {};
}

}  // namespace

json::Value bench_job_object(const BenchProfile& profile, const BenchEngineSession& engine,
                             const BenchJobEnvironment& environment, std::span<const std::int64_t> gpu_ids,
                             const protocol::RunBenchmarkPayload& payload) {
    json::Value job = json::Value::object();
    job["baseUrl"] = fmt::format("http://{}:{}", engine.engine_host, engine.api_port);
    job["model"] = payload.model.hf_repo;
    job["profile"] = profile.run.load_profile;
    // Absent values take two forms: objective and pruning are written as null, whereas the locked
    // clock and the PCIe members are left out of the object.
    job["objective"] = payload.objective ? json::Value(*payload.objective) : json::Value(nullptr);
    job["pruning"] = profile.run.pruning.value_or(json::Value(nullptr));
    job["maxParallel"] = payload.max_parallel_requests;
    job["gpuIds"] = std::vector<std::int64_t>(gpu_ids.begin(), gpu_ids.end());
    if (environment.locked_clock_mhz) job["lockedClockMhz"] = *environment.locked_clock_mhz;
    job["cpuPhysicalCores"] = environment.cpu_physical_cores;
    if (environment.pcie_min_gen) job["pcieMinGen"] = *environment.pcie_min_gen;
    if (environment.pcie_min_width) job["pcieMinWidth"] = *environment.pcie_min_width;
    if (environment.pcie_bandwidth_gbps) job["pcieBandwidthGbps"] = *environment.pcie_bandwidth_gbps;
    // JSON text has to be valid UTF-8, so a corpus path that is not is left out, as if no corpus
    // had been staged.
    if (profile.corpus_dir && util::is_valid_utf8(profile.corpus_dir->native())) {
        job["corpusDir"] = profile.corpus_dir->string();
    }
    return job;
}

// The time sets repeated runs of one result apart: result 42 at 1000 ms gives
// bench-job-42-1000.json.
std::string bench_job_file_name(std::int64_t result_id, std::int64_t unix_ms) {
    return fmt::format("bench-job-{}-{}.json", result_id, unix_ms);
}

void keep_stderr_line(std::string& kept, std::string_view line) {
    // Invalid bytes are converted before they are stored, so that the later cut on a character
    // boundary works on valid text.
    if (util::is_valid_utf8(line)) {
        kept.append(line);
    } else {
        kept.append(util::utf8_lossy(line));
    }
    kept += '\n';
    // With 16380 bytes kept, a 10-byte line and its newline make 16391, which is over 16384, so at
    // most the last 8192 bytes stay. Cutting well below the limit means that not every further
    // line causes another cut.
    if (kept.size() > kStderrKeepLimit) kept = std::string(util::utf8_tail(kept, kStderrKeepTail));
}

BenchOutcome harness_outcome(std::optional<int> exit_code, const std::optional<json::Value>& result,
                             std::string_view stderr_text, const std::optional<hardware::AerTotals>& before,
                             const std::optional<hardware::AerTotals>& after) {
    // An empty exit code does not equal 0, so a harness without one takes the failure path at the
    // end, where a result event it may have printed is ignored.
    if (exit_code == 0 && !result) {
        return bench_launch_failure(kHarnessCode, "BenchHarnessError", "bench exited 0 but emitted no result event");
    }
    if (exit_code == 0) {
        const json::Value* columns = json::member_of(*result, "columns");
        const json::Value* metrics = json::member_of(*result, "metrics");
        json::Value columns_value = columns ? *columns : json::Value(nullptr);
        json::Value metrics_value = metrics ? *metrics : json::Value(nullptr);
        const std::string* status_text = json::text_member(*result, "status");
        // A missing status counts as "ok", and so does any text other than the two tested below.
        const std::string status = status_text ? *status_text : "ok";
        if (status == "disqualified") {
            std::optional<std::string> reason;
            // Copied out now because the text lives in metrics_value, which is moved on the next
            // line.
            if (const std::string* text = json::text_member(metrics_value, "disqualified_reason")) reason = *text;
            return BenchOutcome::disqualified(std::move(columns_value), std::move(metrics_value), std::move(reason));
        }
        if (status == "dominated") return BenchOutcome::dominated(std::move(columns_value), std::move(metrics_value));
        // Has to come before metrics_value is moved away. Disqualified and dominated results have
        // returned by now and skip this step.
        auto warnings = apply_environment_quality(metrics_value, before, after);
        return BenchOutcome::success(std::move(columns_value), std::move(metrics_value), std::move(warnings));
    }
    return bench_failure(kHarnessCode, "BenchHarnessError",
                         fmt::format("bench harness failed\n--- bench stderr ---\n{}", bench_log_tail(stderr_text)));
}

// `run` holds references to the profile, engine, environment, payload, key and control, so the
// caller must keep these alive until the coroutine has finished.
asio::awaitable<BenchOutcome> run_bench_profile(ProfileRun run) {
    const router::ModuleContext& context = *run.context;
    const std::int64_t result_id = run.profile.run.result_id;
    bool profile_cancelled = false;

    const fs::path job_path = context.runtime_dir / bench_job_file_name(result_id, protocol::unix_now_ms());
    const auto job = bench_job_object(run.profile, run.engine, run.environment, run.gpu_ids, run.payload);
    if (auto written = write_job_file(job_path, job); !written) {
        co_return bench_failure(kLocalStorageCode, "BenchJobFileError",
                                fmt::format("cannot write job file: {}", written.error()));
    }

    auto resolving = resolve_bench_binary(run.update_pubkey, context);
    auto binary = co_await std::move(resolving);
    if (!binary) {
        report_bench_artifact_error(binary.error());
        // No child and no binary copy exist yet, so the job file is all there is to remove.
        remove_quietly(job_path);
        co_return BenchOutcome::failed(BenchFailureKind::Infrastructure, binary.error());
    }

    // Taken after the binary is resolved and just before the spawn, so that the two snapshots
    // enclose the harness run and not a possible download.
    auto snapshot_before = aer_snapshot(context, run.gpu_ids);
    const auto aer_before = co_await std::move(snapshot_before);

    auto spawned = spawn_harness(*binary, job_path);
    if (!spawned) {
        // Nothing will run the private copy now, so it goes together with the job file.
        remove_quietly(*binary);
        remove_quietly(job_path);
        const std::string text = fmt::format("cannot spawn bench: {}", spawned.error());
        report_bench_artifact_error(text);
        co_return BenchOutcome::failed(BenchFailureKind::Infrastructure, text);
    }
    std::shared_ptr<EngineChild> child = spawned->child;
    // Listed until the profile ends, so that a worker about to exit can end it.
    const RunningHarness listed(child);
    // Should the profile itself be abandoned half way, the harness and its
    // group do not outlive it.
    struct KillUnreaped {
        std::shared_ptr<EngineChild> child;
        std::vector<core::TaskHandle> tasks;
        ~KillUnreaped() {
            // The tasks are told to stop but not waited for, because a destructor cannot await.
            for (const auto& task : tasks) task.abort();
            // On the normal path the child is reaped by now. Its id may then belong to another
            // process, so no signal may be sent.
            if (child->reaped()) return;
            (void)child->signal_group(SIGKILL);
            // A killed child stays a zombie until it is reaped. 200 tries with 5 ms after each
            // limit this blocking wait to about a second.
            for (int attempt = 0; attempt < 200 && !child->reap(); ++attempt) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    } harness_guard{child, {}};

    const auto executor = co_await asio::this_coro::executor;
    // Shared with the tasks, which may still hold it after this frame is gone if the profile is
    // abandoned.
    auto state = std::make_shared<LoopState>(executor);
    // The lambda captures nothing and takes everything as parameters, which live in the
    // coroutine's frame. Captures would be gone with the temporary lambda while the task still
    // runs.
    auto stdout_task = core::spawn_task(
        executor, "bench harness stdout",
        [](util::UniqueFd fd, std::shared_ptr<LoopState> state, std::shared_ptr<const router::ModuleContext> context,
           std::shared_ptr<BenchProgress> progress) -> asio::awaitable<void> {
            auto reading = read_lines(std::move(fd), [&](std::string_view line) {
                handle_event_line(line, *state, *context, *progress);
            });
            co_await std::move(reading);
            {
                std::lock_guard lock(state->mutex);
                // Set only after the last line has been handled, so a loop that sees both flags
                // has the complete output in the state.
                state->stdout_done = true;
            }
            state->bell.ring();
        }(std::move(spawned->out), state, run.context, run.progress));
    auto stderr_task = core::spawn_task(
        executor, "bench harness stderr",
        [](util::UniqueFd fd, std::shared_ptr<LoopState> state) -> asio::awaitable<void> {
            auto reading = read_lines(std::move(fd), [&](std::string_view line) {
                std::lock_guard lock(state->mutex);
                keep_stderr_line(state->stderr_text, line);
            });
            co_await std::move(reading);
            {
                std::lock_guard lock(state->mutex);
                state->stderr_done = true;
            }
            state->bell.ring();
        }(std::move(spawned->err), state));
    // Runs beside the harness so that an engine that stops is noticed while the harness is still
    // busy, and not only when its requests fail.
    auto watch_task = core::spawn_task(
        executor, "bench engine watch",
        [](std::shared_ptr<const BenchEngineControl> control, std::string id, std::chrono::steady_clock::duration period,
           std::shared_ptr<LoopState> state) -> asio::awaitable<void> {
            auto watching = watch_bench_engine(std::move(control), std::move(id), period);
            auto report = co_await std::move(watching);
            {
                std::lock_guard lock(state->mutex);
                state->engine_exit = report;
                state->engine_watch_done = true;
            }
            state->bell.ring();
        }(run.engine_control, run.engine.container_id, run.engine_watch_period, state));

    // Filled in late because the guard has to exist before the tasks do: it covers the child from
    // the moment of the spawn.
    harness_guard.tasks = {stdout_task, stderr_task, watch_task};

    // The event loop: until the harness has exited and its output has ended.
    // A cancellation of this profile and the engine's exit end the harness at
    // any time, also after it closed its output.
    bool engine_reported = false;
    bool exited = false;
    // Set in the same step as `exited`, which is why it may be dereferenced whenever `exited` is
    // true.
    std::optional<std::chrono::steady_clock::time_point> drain_deadline;
    asio::steady_timer poll(executor);
    for (;;) {
        if (!profile_cancelled && is_bench_cancelled(run.control, result_id)) {
            // Remembered so that the kill is sent once and the outcome can tell a cancellation
            // from a failure. The loop goes on: the kill leads to the same exit and drain steps as
            // a normal end.
            profile_cancelled = true;
            (void)child->signal_group(SIGKILL);
        }
        bool output_done = false;
        {
            std::lock_guard lock(state->mutex);
            if (state->engine_exit && !engine_reported) {
                engine_reported = true;
                (void)child->signal_group(SIGKILL);
            }
            output_done = state->stdout_done && state->stderr_done;
        }
        if (!exited) {
            // Only looks; reaping waits until after the loop, so the child's id, which also names
            // its group, stays taken while signals are sent. An error from the look counts as an
            // exit, or the loop could wait forever.
            const auto exit = child->peek_exit();
            if (!exit || exit->has_value()) {
                exited = true;
                // What the harness left behind in its group ends with it, so
                // that no helper keeps its output open.
                (void)child->signal_group(SIGKILL);
                drain_deadline = std::chrono::steady_clock::now() + kOutputDrainLimit;
            }
        }
        // Both are needed: a harness may close its output before it exits, and its last lines may
        // still be in the pipes after it has exited.
        if (exited && output_done) break;
        // An exit seen at second 10 gives the readers until second 15. After that the outcome is
        // formed from what has been read so far.
        if (exited && std::chrono::steady_clock::now() >= *drain_deadline) {
            harness_run_logger.warn("bench harness output still open after its exit; giving up on it", {{"result_id", result_id}});
            break;
        }
        poll.expires_after(kLoopPoll);
        // The first of the three to finish cancels the others. Which one it was does not matter,
        // as each turn checks all conditions again; the poll is there because the child's exit
        // rings no bell.
        co_await (run.control.waiter.wait() || state->bell.wait() || poll.async_wait(asio::use_awaitable));
    }

    // The engine watch may still be running, and the readers too after a drain timeout. Waiting
    // after the abort ensures that no task touches the state while the outcome is formed.
    stdout_task.abort();
    stderr_task.abort();
    watch_task.abort();
    co_await stdout_task.wait();
    co_await stderr_task.wait();
    co_await watch_task.wait();
    std::optional<int> exit_code;
    // Without a status the code stays empty, which harness_outcome treats as a failure.
    if (auto status = child->reap()) exit_code = status->code;

    auto snapshot_after = aer_snapshot(context, run.gpu_ids);
    const auto aer_after = co_await std::move(snapshot_after);
    remove_quietly(*binary);
    remove_quietly(job_path);

    std::optional<EngineExitReport> engine_exit;
    std::optional<json::Value> result;
    std::string stderr_text;
    {
        std::lock_guard lock(state->mutex);
        engine_exit = state->engine_exit;
        result = state->result;
        stderr_text = state->stderr_text;
    }
    // The engine's end outranks a cancellation and any harness result, since the harness may have
    // failed just because the engine was gone. Memory exhaustion is tested first because such a
    // report can carry an exit code as well.
    if (engine_exit && engine_exit->oom_killed) {
        co_return BenchOutcome::oom("Inference container killed by OOM during benchmark");
    }
    if (engine_exit && engine_exit->exit_code) {
        co_return BenchOutcome::failed(
            BenchFailureKind::Recipe,
            fmt::format("Inference container exited during benchmark (exit code {})", *engine_exit->exit_code));
    }
    if (engine_exit) {
        co_return BenchOutcome::failed(BenchFailureKind::Recipe, "Inference container exited during benchmark");
    }
    // Comes before the harness's own outcome: its exit code may merely reflect the kill, and a
    // result already printed does not undo the cancellation.
    if (profile_cancelled) co_return bench_cancelled_outcome();
    co_return harness_outcome(exit_code, result, stderr_text, aer_before, aer_after);
}

}  // namespace tamber_worker::bench
