/*
 * Tests the heartbeat, first as a payload and then as a running task. The task sends through the
 * outbound queue while a drain collects the frames on the other side. Container and cache digests
 * come from process-wide state, which is set before the first beat. The GPU error comes from a
 * backend that failed to load.
 */
#include "hardware/heartbeat.hpp"

#include <gtest/gtest.h>

#include "cache/status_digest.hpp"
#include "core/task.hpp"
#include "docker/running_containers.hpp"
#include "gpu/nvml_backend.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::hardware {
namespace {

using namespace std::chrono_literals;

// Comparing the dumped text pins the key order too. Without an error the gpuError key stays and
// holds null.
TEST(Heartbeat, PayloadHasItsKeysInOrderWithTheGpuErrorAsNullOrText) {
    Heartbeat beat{"node-1", 7, "cbf29ce484222325", "", std::nullopt};
    EXPECT_EQ(json::dump(beat.to_value()),
              R"({"nodeId":"node-1","seq":7,"digests":{"containers":"cbf29ce484222325","cache":""},"gpuError":null})");
    beat.gpu_error = "NVML init failed: x";
    EXPECT_EQ(beat.to_value()["gpuError"], "NVML init failed: x");
}

TEST(Heartbeat, BeatsAtOnceThenOnScheduleNumberedFromZero) {
    test_support::RunningRuntime runtime(2, 1);
    auto queue = router::make_outbound_queue(runtime.executor());
    // A copy, so the node id and backend can be set before it is shared as constant with the task.
    auto context = *test_support::make_context(runtime, queue.sender);
    context.node_id = "node-7";
    // A host whose GPU library cannot be loaded still beats, carrying the reason.
    auto backend = std::make_shared<gpu::NvmlBackend>("/nonexistent/libnvidia-ml.so.1");
    ASSERT_TRUE(backend->init_error());
    context.gpu = backend;
    docker::running_containers_digest({});
    cache::publish_cache_status_digest("0123456789abcdef");

    test_support::FrameDrain drain(runtime, std::move(queue.receiver));
    const auto shared = std::make_shared<const router::ModuleContext>(context);
    {
        // With an hour between beats, only a beat that leaves at once arrives.
        auto task = core::spawn_task(runtime.executor(), "heartbeat", send_heartbeat(shared, 1h));
        EXPECT_EQ(drain.wait_for(1).at(0).payload["seq"], 0u);
        task.abort();
    }
    auto task = core::spawn_task(runtime.executor(), "heartbeat", send_heartbeat(shared, 50ms));
    // The drain still counts the beat of the first task, so four frames are that one plus three
    // from the second. The first is then removed.
    auto frames = drain.wait_for(4);
    task.abort();
    frames.erase(frames.begin());

    // The second task numbers from 0 again and gives its first error in full, so both memories
    // belong to one run of the task.
    for (std::uint64_t seq = 0; seq < 3; ++seq) {
        const auto& message = frames[seq];
        EXPECT_EQ(message.type, "worker:heartbeat");
        EXPECT_FALSE(message.request_id);
        EXPECT_EQ(message.payload["nodeId"], "node-7");
        EXPECT_EQ(message.payload["seq"], seq);
        EXPECT_EQ(message.payload["digests"]["containers"], "cbf29ce484222325") << "the digest of no containers";
        EXPECT_EQ(message.payload["digests"]["cache"], "0123456789abcdef");
        // In full once, then only its head while it stays the same.
        const std::string error = *backend->init_error();
        // The head is the text before the first ": ", so "NVML init failed: x" would shorten to
        // "NVML init failed (unchanged)".
        EXPECT_EQ(message.payload["gpuError"],
                  seq == 0 ? error : error.substr(0, error.find(": ")) + " (unchanged)");
    }
    // The cache digest outlives this test, so it is reset for those that follow.
    cache::publish_cache_status_digest("");
}

}  // namespace
}  // namespace tamber_worker::hardware
