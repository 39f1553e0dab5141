/*
 * Tests what a benchmark reports about its progress and about the machine it runs on. A
 * BenchProgress holds the current state; setters change it, mostly sending an event at once, and a
 * heartbeat task on the session's runtime sends the same state again at intervals. The environment
 * tests feed invented bandwidth results, GPU records and a cpuinfo file through the gathering
 * code, then check how PCIe error counters read before and after a run are written into the
 * metrics.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench/environment.hpp"
#include "bench/progress.hpp"
#include "bench_fixture.hpp"
#include "core/task.hpp"
#include "router/events.hpp"
#include "support/file_helpers.hpp"

namespace tamber_worker::bench {
namespace {

namespace asio = boost::asio;
using bench_testing::BenchSession;
using namespace std::chrono_literals;

// The order matters: each take() drains the session, so every check sees just the events since the
// one before. The 200ms interval is the base for the sleeps below.
TEST(BenchProgressEvents, PhasesAreSentAtOnceAndRepeatedByTheHeartbeat) {
    BenchSession session;
    auto progress = std::make_shared<BenchProgress>(3, 4, "launching");
    // The task shares ownership of the progress object and reads it on the runtime while the test
    // changes it from its own thread.
    auto heartbeat = core::spawn_task(session.runtime.executor(), "heartbeat",
                                      bench_progress_heartbeat(session.context, progress, 200ms));
    set_bench_phase(*session.context, *progress, "launching", std::nullopt);
    auto first = BenchSession::payloads(session.take(), router::kBenchmarkProgressType);
    ASSERT_EQ(first.size(), 1u);
    // Concurrency is written as null when unset, whereas the engine key is left out until an
    // engine is known.
    EXPECT_EQ(json::dump(first[0]),
              R"({"nodeId":"node-7","benchmarkId":3,"resultId":4,"phase":"launching","concurrency":null})");

    // Setting the engine sends an event of its own, so together with the phase change there are
    // two; the second shows both changes.
    progress->set_engine(*session.context, {.docker_container_id = "abc", .api_port = 8001});
    set_bench_phase(*session.context, *progress, "ramp", 16);
    auto changes = BenchSession::payloads(session.take(), router::kBenchmarkProgressType);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(json::dump(changes[1]), R"({"nodeId":"node-7","benchmarkId":3,"resultId":4,"phase":"ramp",)"
                                      R"("concurrency":16,"engine":{"dockerContainerId":"abc","apiPort":8001}})");

    // The heartbeat repeats the state (no event at its start).
    std::this_thread::sleep_for(500ms);
    auto repeats = BenchSession::payloads(session.take(), router::kBenchmarkProgressType);
    // In 500ms a 200ms heartbeat is due twice, at 200 and 400. One to three are accepted to allow
    // for a loaded machine.
    EXPECT_GE(repeats.size(), 1u);
    EXPECT_LE(repeats.size(), 3u);
    for (const auto& repeat : repeats) EXPECT_EQ(repeat, changes[1]);

    // A new profile changes the state without an event; the heartbeat carries it.
    progress->start_profile(3, 5);
    EXPECT_TRUE(session.take().empty());
    std::this_thread::sleep_for(300ms);
    auto carried = BenchSession::payloads(session.take(), router::kBenchmarkProgressType);
    ASSERT_FALSE(carried.empty());
    EXPECT_EQ(carried.back()["resultId"], 5);
    EXPECT_EQ(carried.back()["phase"], "launching");
    EXPECT_TRUE(carried.back()["concurrency"].is_null());

    heartbeat.abort();
    // Waiting until the aborted task has really ended makes the next take() remove whatever it
    // still sent. The 450ms after that cover two intervals, so a heartbeat that had survived would
    // show up.
    session.runtime.run(heartbeat.wait());
    (void)session.take();
    std::this_thread::sleep_for(450ms);
    EXPECT_TRUE(session.take().empty()) << "nothing after the heartbeat was aborted";
}

// The link pair is generation first, then width.
hardware::BandwidthResult rates(std::optional<double> h2d, std::optional<double> d2h,
                                std::optional<std::pair<std::uint32_t, std::uint32_t>> link = std::nullopt) {
    return hardware::BandwidthResult{.h2d_gbps = h2d, .d2h_gbps = d2h, .link_under_load = link};
}

// Each fact is a minimum of its own, so bandwidth, generation and width may come from different
// GPUs. With two GPUs the lowest of 24.1, 25.3, 12.0 and 11.8 is 11.8, and the links (4, 16) and
// (3, 8) give 3 and 8.
TEST(BenchEnvironment, PcieFactsAreTheMinimaOverTheResults) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<hardware::BandwidthResult> results;
        std::optional<double> bandwidth;
        std::optional<std::uint32_t> generation;
        std::optional<std::uint32_t> width;
    };
    // A missing rate is passed over, not read as zero, and link facts are kept even when no rate
    // was measured. NaN appears in both positions and on both GPUs because comparisons with it are
    // false, which would make a plain minimum depend on the order.
    const std::vector<Case> cases = {
        {"two GPUs", {rates(24.1, 25.3, std::pair{4u, 16u}), rates(12.0, 11.8, std::pair{3u, 8u})}, 11.8, 3, 8},
        {"one direction only", {rates(std::nullopt, 9.5), rates(10.0, std::nullopt)}, 9.5, std::nullopt, std::nullopt},
        {"no rate at all", {rates(std::nullopt, std::nullopt, std::pair{4u, 4u})}, std::nullopt, 4, 4},
        {"NaN ignored", {rates(nan, 7.0), rates(8.0, nan)}, 7.0, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        BenchJobEnvironment environment;
        summarize_pcie_results(c.results, environment);
        EXPECT_EQ(environment.pcie_bandwidth_gbps, c.bandwidth) << c.name;
        EXPECT_EQ(environment.pcie_min_gen, c.generation) << c.name;
        EXPECT_EQ(environment.pcie_min_width, c.width) << c.name;
    }
}

// The sources replace the real measurement and the real cpuinfo. Processor 2 has the same physical
// id and core id as processor 0, so three logical processors make two physical cores, and that
// count is expected whether or not the PCIe probe runs.
TEST(BenchEnvironment, PreflightRunsUnlessDisabledAndSkipsGpusUnderLoad) {
    BenchSession session;
    testing::write_text(session.scratch / "cpuinfo",
                        "processor : 0\nphysical id : 0\ncore id : 0\n\nprocessor : 1\nphysical id : 0\ncore id : 1\n\n"
                        "processor : 2\nphysical id : 0\ncore id : 0\n\n");
    session.gpu->detail_records = std::vector<gpu::GpuDetails>{{.index = 0, .pci_bus_id = "00000000:65:00.0", .vram_used = 100},
                                                              {.index = 1, .pci_bus_id = "00000000:66:00.0", .vram_used = 2048}};
    // Counts the calls, so the test can tell a probe that was skipped from one that ran and found
    // nothing.
    int measured = 0;
    // For GPU 0 this gives 20.0 and 21.0, so the bandwidth expected below is 20.0. The lambda is a
    // coroutine whose capture lives in the closure object, not in the coroutine's frame, so the
    // closure has to outlast the awaitable it returns.
    EnvironmentSources sources{
        .measure = [&measured](std::vector<hardware::SelectedGpu> selected)
            -> asio::awaitable<std::expected<std::vector<hardware::BandwidthResult>, std::string>> {
            ++measured;
            std::vector<hardware::BandwidthResult> results;
            for (const auto& gpu : selected) results.push_back(rates(20.0 + gpu.index, 21.0, std::pair{4u, 16u}));
            co_return results;
        },
        .cpuinfo = session.scratch / "cpuinfo",
    };
    const BenchGpuTelemetry telemetry{.sm_clock_locked_mhz = 1400};
    auto gather = [&](std::vector<std::int64_t> ids, std::optional<BenchGpuTelemetry> with) {
        return session.runtime.run(gather_bench_environment(*session.context, ids, with, sources));
    };

    testing::ScopedEnv env;
    // None of these values turns the probe off, not even "false" or a zero after a space; the
    // plain "0" further down does.
    for (const char* value : {"", "false", " 0"}) {
        env.set("TMBR_BENCH_PCIE_PROBE", value);
        const auto environment = gather({0}, telemetry);
        EXPECT_EQ(environment, (BenchJobEnvironment{.locked_clock_mhz = 1400, .cpu_physical_cores = 2, .pcie_min_gen = 4,
                                                    .pcie_min_width = 16, .pcie_bandwidth_gbps = 20.0}))
            << "'" << value << "'";
    }
    // One measurement per value above. The same count is checked again at the end, which proves
    // that none of the cases in between measured anything.
    EXPECT_EQ(measured, 3);
    env.set("TMBR_BENCH_PCIE_PROBE", "0");
    // Without telemetry the locked clock stays unset as well, leaving the core count alone.
    EXPECT_EQ(gather({0}, std::nullopt), (BenchJobEnvironment{.cpu_physical_cores = 2}));
    env.unset("TMBR_BENCH_PCIE_PROBE");
    // The variable is unset again, so the load is what stops the probe here. GPU 0 is idle, but
    // one loaded GPU in the selection is enough to leave out the measurement for both.
    EXPECT_EQ(gather({0, 1}, std::nullopt), (BenchJobEnvironment{.cpu_physical_cores = 2})) << "GPU 1 uses 2 GiB";
    EXPECT_EQ(gather({7}, std::nullopt), (BenchJobEnvironment{.cpu_physical_cores = 2})) << "nothing selected";
    // Failing to read the GPU records costs the PCIe facts but isn't an error for the caller: the
    // core count still arrives.
    session.gpu->detail_records = std::unexpected(std::string("NVML init failed"));
    EXPECT_EQ(gather({0}, std::nullopt), (BenchJobEnvironment{.cpu_physical_cores = 2}));
    EXPECT_EQ(measured, 3);
}

// New errors are the growth of the non-fatal and fatal counters between the two snapshots. In the
// first case non-fatal goes from 3 to 5 and fatal stays 0, giving 2, while the correctable rise
// from 7 to 9 isn't counted. A counter that falls, as from 5 to 2, adds 0, not -3.
TEST(BenchEnvironment, QualityCountsNewUncorrectableErrorsIntoTheMetrics) {
    using Totals = hardware::AerTotals;
    struct Case {
        const char* name;
        json::Value metrics;
        std::optional<Totals> before;
        std::optional<Totals> after;
        std::vector<std::string> warnings;
        json::Value metrics_after;
    };
    // Totals are correctable, non-fatal, fatal. The expected metrics also show that warnings which
    // aren't strings are dropped (the 3), that pcie_new_errors is left out when neither
    // uncorrectable counter was read, and that metrics which are no object stay unchanged while
    // the warning is still returned.
    const std::vector<Case> cases = {
        {"new non-fatal errors", json::Value::object(), Totals{7, 3, 0}, Totals{9, 5, 0}, {"pcie_errors"},
         json::Value::parse(R"({"env_warnings":["pcie_errors"],"env_quality":{"pcie_errors":)"
                            R"({"correctable":9,"nonfatal":5,"fatal":0},"pcie_new_errors":2}})")},
        {"a counter reset adds nothing", json::Value::parse(R"({"env_warnings":["thermal",3]})"), Totals{0, 5, 1},
         Totals{0, 2, 1}, {"thermal"},
         json::Value::parse(R"({"env_warnings":["thermal"],"env_quality":{"pcie_errors":)"
                            R"({"correctable":0,"nonfatal":2,"fatal":1},"pcie_new_errors":0}})")},
        {"correctable errors are not new errors", json::Value::object(), Totals{1, std::nullopt, std::nullopt},
         Totals{50, std::nullopt, std::nullopt}, {},
         json::Value::parse(R"({"env_warnings":[],"env_quality":{"pcie_errors":{"correctable":50}}})")},
        {"warning not repeated", json::Value::parse(R"({"env_warnings":["pcie_errors"]})"), Totals{0, 0, 0},
         Totals{0, 0, 4}, {"pcie_errors"},
         json::Value::parse(R"({"env_warnings":["pcie_errors"],"env_quality":{"pcie_errors":)"
                            R"({"correctable":0,"nonfatal":0,"fatal":4},"pcie_new_errors":4}})")},
        {"no snapshots", json::Value::object(), std::nullopt, std::nullopt, {},
         json::Value::parse(R"({"env_warnings":[]})")},
        {"env_quality that is no object is left alone", json::Value::parse(R"({"env_quality":5})"), std::nullopt,
         Totals{1, 1, 1}, {}, json::Value::parse(R"({"env_quality":5,"env_warnings":[]})")},
        {"metrics that are no object", json::Value::array({1}), Totals{0, 0, 0}, Totals{0, 1, 0}, {"pcie_errors"},
         json::Value::array({1})},
    };
    // Taken by copy because the call below edits the metrics in place, and the table is const.
    for (auto c : cases) {
        const auto warnings = apply_environment_quality(c.metrics, c.before, c.after);
        EXPECT_EQ(warnings, c.warnings) << c.name;
        EXPECT_EQ(c.metrics, c.metrics_after) << c.name << ": " << c.metrics.dump();
    }
}

}  // namespace
}  // namespace tamber_worker::bench
