// What the pipeline and module tests share: a harness stand-in (a small shell
// script, signed with a real minisign key, that reads its job file and prints
// events), an engine stand-in the test steers, and request payloads.
#pragma once

#include <atomic>
#include <mutex>

#include "bench/engine_watch.hpp"
#include "bench/pipeline.hpp"
#include "bench_fixture.hpp"
#include "support/file_helpers.hpp"
#include "util/json_record.hpp"

namespace tamber_worker::bench_testing {

// An engine whose state the test sets.
class SteeredEngine final : public bench::BenchEngineControl {
public:
    [[nodiscard]] bool reachable() const override { return true; }
    // The id is ignored, so each container the pipeline asks about has the one state the test has
    // set.
    boost::asio::awaitable<bench::EngineInspection> inspect(std::string) const override {
        // The test thread changes the state while the pipeline reads it on the runtime, hence the
        // lock. The coroutine does not suspend while it holds it.
        std::lock_guard lock(mutex_);
        co_return inspection_;
    }
    boost::asio::awaitable<std::optional<std::string>> logs(std::string) const override {
        std::lock_guard lock(mutex_);
        co_return logs_;
    }
    // Removes nothing and only notes the id, in call order, for stopped() to return. The interface
    // makes this const, which is why the list and the mutex are mutable.
    boost::asio::awaitable<void> stop_and_remove(std::string id) const override {
        std::lock_guard lock(mutex_);
        stopped_.push_back(id);
        co_return;
    }

    void set(bench::EngineInspection inspection) {
        std::lock_guard lock(mutex_);
        inspection_ = inspection;
    }
    void set_logs(std::optional<std::string> logs) {
        std::lock_guard lock(mutex_);
        logs_ = std::move(logs);
    }
    // Returns a copy made under the lock, so the caller can examine it while the pipeline goes on.
    [[nodiscard]] std::vector<std::string> stopped() const {
        std::lock_guard lock(mutex_);
        return stopped_;
    }

private:
    mutable std::mutex mutex_;
    // Running by default, so a test that never calls set() has a live engine.
    bench::EngineInspection inspection_{.state = bench::EngineInspection::State::Running};
    std::optional<std::string> logs_;
    mutable std::vector<std::string> stopped_;
};

// A signed harness script and the options that launch the steered engine.
class HarnessBench {
public:
    // Points the pipeline at this object's own folder through the environment, so it must be built
    // before the pipeline starts. The harness file itself does not exist until harness() is
    // called.
    HarnessBench() {
        env.set("TMBR_BENCH_EXEC_DIR", (dir / "exec").string());
        env.set("TMBR_BENCH_BIN", (dir / "tamber-bench").string());
        env.set("TMBR_BENCH_PCIE_PROBE", "0");
        env.unset("TMBR_BENCH_SIG");
        env.set("BENCH_TEST_DIR", dir.path().string());
    }

    // The harness: `body` runs under /bin/sh with the job file as "$2" and
    // BENCH_TEST_DIR naming the test's folder.
    void harness(const std::string& body) {
        testing::write_text(dir / "tamber-bench", "#!/bin/sh\n" + body + "\n");
        // The signature covers the file's content, so signing has to follow the write, and a new
        // body needs a new signature.
        signer.sign(dir / "tamber-bench", false);
    }

    // The launch and engine callbacks keep a pointer to this object, so it must outlive the
    // pipeline that gets these options.
    bench::BenchPipelineOptions options(std::chrono::milliseconds launch_delay = std::chrono::milliseconds(0)) {
        bench::BenchPipelineOptions options;
        options.launch = [this, launch_delay](json::Value payload, const router::ModuleContext&)
            -> boost::asio::awaitable<router::CommandResult> {
            {
                // The inner scope releases the mutex before the pause. Held across the co_await,
                // it would block a test that reads launches during the delay.
                std::lock_guard lock(mutex);
                launches.push_back(payload);
            }
            if (launch_delay.count() > 0) {
                // The timer suspends this coroutine only, so the runtime can handle other commands
                // in the meantime.
                boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, launch_delay);
                co_await pause.async_wait(boost::asio::use_awaitable);
            }
            std::lock_guard lock(mutex);
            // The reply is read after the delay, so a change that a test makes under the mutex
            // during the pause still takes effect.
            co_return launch_reply;
        };
        options.engine_control = [this] { return engine; };
        // Short periods keep the tests quick; a change of the engine's state is looked for every
        // 100 ms.
        options.settle_pause = std::chrono::milliseconds(200);
        options.engine_watch_period = std::chrono::milliseconds(100);
        return options;
    }

    [[nodiscard]] std::string key() const { return signer.public_key(); }

    MinisignSigner signer;
    testing::TempDir dir;
    testing::ScopedEnv env;
    std::shared_ptr<SteeredEngine> engine = std::make_shared<SteeredEngine>();
    std::mutex mutex;
    std::vector<json::Value> launches;
    // Names the container engine-1, which is the id that stopped() shows once the pipeline has
    // removed the engine.
    router::CommandResult launch_reply =
        json::Value{{"workloadId", "w"}, {"dockerContainerId", "engine-1"}, {"apiPort", 8123}, {"engineHost", ""}};
};

// A request payload: runs given as (benchmarkId, resultId, profile) triples.
inline json::Value bench_request(const std::vector<std::tuple<int, int, std::string>>& runs,
                                 std::optional<json::Value> gpu_ids = std::nullopt) {
    // For example {{6, 1, "a"}, {6, 2, "b"}} gives two runs of benchmark 6, with results 1 and 2.
    json::Value list = json::Value::array();
    for (const auto& [benchmark, result, profile] : runs) {
        list.push_back({{"benchmarkId", benchmark}, {"resultId", result}, {"loadProfile", profile}});
    }
    // The extra pair of braces around the failure pattern makes failurePatterns an array of one
    // object; tests index it with [0] and append to it.
    json::Value payload = {
        {"runs", list},
        {"recipeId", 7},
        {"engine", {{"dockerImage", "vllm/vllm-openai:v1"},
                    {"failurePatterns", {{{"id", "oom"}, {"failure_class", "oom"}, {"pattern", "out of memory"}}}}}},
        {"model", {{"hfRepo", "org/model"}, {"source", "hub"}}},
        {"objective", "throughput"},
        {"maxParallelRequests", 8},
    };
    // Leaving gpuIds out and sending an empty list are different requests: the first reserves GPU
    // 0, the second reserves none.
    if (gpu_ids) payload["gpuIds"] = *gpu_ids;
    return payload;
}

inline protocol::RunBenchmarkPayload read_request(const json::Value& payload) {
    auto request = json::read<protocol::RunBenchmarkPayload>(payload);
    // A payload that does not read is recorded as a test failure, and the caller goes on with a
    // default request, as a function returning a value cannot use ASSERT.
    EXPECT_TRUE(request.has_value()) << (request ? "" : request.error().text());
    return request ? std::move(*request) : protocol::RunBenchmarkPayload{};
}

}  // namespace tamber_worker::bench_testing
