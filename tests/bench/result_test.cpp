/*
 * Checks how a benchmark's outcome is turned into the JSON object that is sent as its result.
 * Small helpers build a run and a failure match, and the tests then compare key order, durations,
 * copied metric columns, not-run objects and the cut of long logs. The last test follows failures
 * into the error reports, which are kept outside the outcome and emptied by take_error_reports(),
 * so it must drain them before it counts.
 */
#include "bench/result.hpp"

#include <gtest/gtest.h>

#include "bench_fixture.hpp"
#include "core/error_reports.hpp"

namespace tamber_worker::bench {
namespace {

using bench_testing::keys_of;
using namespace std::chrono_literals;

protocol::BenchRun run_of(std::int64_t benchmark, std::int64_t result) {
    return protocol::BenchRun{.benchmark_id = benchmark, .result_id = result, .load_profile = "chat_short"};
}

// The evidence line is the same throughout; a missing pattern id stands for a match by the
// built-in pattern.
engine::FailureMatch match(std::optional<std::string> pattern, protocol::FailureClass failure_class) {
    return engine::FailureMatch{.evidence_line = "CUDA out of memory", .pattern_id = std::move(pattern),
                                .failure_class = failure_class};
}

// Key order is part of what is promised here, so the names are compared as a list and not as a
// set.
TEST(BenchResult, KeysFollowTheOrderOfEachKind) {
    // Both columns turn up as ttftMs and sloVersion in the kinds that carry columns. An outcome
    // built with nullptr columns gets neither key.
    const json::Value columns = {{"ttft_ms", 12.5}, {"slo_version", "v2"}};
    // The locked memory clock is left unset on purpose, to see how a missing reading is written.
    const BenchGpuTelemetry telemetry{.driver_version = "550.1", .sm_clock_locked_mhz = 1200, .power_limit_w = 300,
                                      .power_max_limit_w = 350, .sm_clock_max_mhz = 1980, .nvlink_present = true};
    struct Case {
        const char* name;
        BenchOutcome outcome;
        std::optional<std::string> logs;
        bool with_telemetry;
        std::vector<std::string> keys;
    };
    // The kinds differ in more than their status. A disqualified result has a failureKind and a
    // dominated one has none; error is left out when no reason is given. A classified failure puts
    // failureKind before failureClass and the evidence before the error, while oom does the
    // reverse in both places. Without a pattern id, failurePatternId is omitted and not null.
    const std::vector<Case> cases = {
        {"success", BenchOutcome::success(columns, {{"a", 1}}, {}), std::nullopt, true,
         {"nodeId", "benchmarkId", "resultId", "durationSeconds", "gpuTelemetry", "status", "metrics", "ttftMs",
          "sloVersion", "loadProfile", "envWarnings"}},
        {"disqualified", BenchOutcome::disqualified(columns, nullptr, "too slow"), std::nullopt, false,
         {"nodeId", "benchmarkId", "resultId", "durationSeconds", "status", "failureKind", "metrics", "ttftMs",
          "sloVersion", "loadProfile", "error"}},
        {"disqualified without reason", BenchOutcome::disqualified(nullptr, nullptr, std::nullopt), std::nullopt, false,
         {"nodeId", "benchmarkId", "resultId", "durationSeconds", "status", "failureKind", "metrics", "loadProfile"}},
        {"dominated", BenchOutcome::dominated(columns, nullptr), std::nullopt, false,
         {"nodeId", "benchmarkId", "resultId", "durationSeconds", "status", "metrics", "ttftMs", "sloVersion",
          "loadProfile"}},
        {"failed", BenchOutcome::failed(BenchFailureKind::Recipe, "boom"), std::nullopt, false,
         {"nodeId", "benchmarkId", "resultId", "durationSeconds", "status", "failureKind", "error"}},
        {"failed classified with logs",
         BenchOutcome::failed(BenchFailureKind::Recipe, "boom", match("p1", protocol::FailureClass::ModelLoad)), "log",
         false,
         {"nodeId", "benchmarkId", "resultId", "durationSeconds", "status", "failureKind", "failureClass",
          "failurePatternId", "failureEvidenceLine", "error", "errorLogs"}},
        {"oom classified by the built-in pattern",
         BenchOutcome::oom("oom!", match(std::nullopt, protocol::FailureClass::EngineArg)), "log", false,
         {"nodeId", "benchmarkId", "resultId", "durationSeconds", "status", "failureClass", "failureKind", "error",
          "failureEvidenceLine", "errorLogs"}},
    };
    for (const auto& c : cases) {
        const auto result = bench_result_object("node-1", run_of(3, 4), 1234ms, c.outcome, c.logs,
                                                c.with_telemetry ? std::optional(telemetry) : std::nullopt);
        EXPECT_EQ(keys_of(result), c.keys) << c.name << ": " << result.dump();
    }

    // This and the oom check below pick their outcomes by position, 0 and 6, so a case added
    // before either of them shifts what is tested.
    const auto success = bench_result_object("node-1", run_of(3, 4), 1234ms, cases[0].outcome, std::nullopt, telemetry);
    EXPECT_EQ(success["durationSeconds"], 1.23);
    EXPECT_EQ(success["envWarnings"], json::Value::array());
    EXPECT_EQ(keys_of(success["gpuTelemetry"]),
              (std::vector<std::string>{"driverVersion", "powerLimitW", "powerMaxLimitW", "smClockLockedMhz",
                                        "smClockMaxMhz", "memClockLockedMhz", "nvlinkPresent"}));
    // Unlike the omitted keys above, a missing telemetry reading keeps its key with a null value.
    EXPECT_TRUE(success["gpuTelemetry"]["memClockLockedMhz"].is_null());
    // The match was made with the class EngineArg, so a result that merely copied the class would
    // fail here.
    const auto oom = bench_result_object("n", run_of(1, 2), 0ns, cases[6].outcome, std::nullopt, std::nullopt);
    EXPECT_EQ(oom["failureClass"], "oom") << "an oom result says oom whatever its classification's class";
    EXPECT_EQ(oom["durationSeconds"], 0.0);
}

// The duration is first cut to whole milliseconds and then rounded: 1999999999ns becomes 1999ms,
// or 199.9 hundredths, which gives 2.0. At the lower end 4ms is 0.4 of a hundredth and goes to 0,
// while 5ms is exactly half and goes up to 0.01.
TEST(BenchResult, DurationsAreWholeMillisecondsRoundedToHundredths) {
    EXPECT_EQ(bench_duration_seconds(1234ms), 1.23);
    EXPECT_EQ(bench_duration_seconds(1999999999ns), 2.0);
    EXPECT_EQ(bench_duration_seconds(4ms), 0.0);
    EXPECT_EQ(bench_duration_seconds(5ms), 0.01);
    EXPECT_EQ(bench_duration_seconds(0ns), 0.0);
}

TEST(BenchResult, AliasesCopyOnlyValuesOfTheirType) {
    json::Value result = json::Value::object();
    // A column that is present with the wrong type still gets its key, as null: "12" is text where
    // a number is wanted, and 2 is a number where text is wanted. Columns that aren't given add no
    // key, and unknown ones such as "unrelated" are dropped.
    normalize_bench_metric_aliases(result, {{"ttft_ms", "12"},
                                            {"tokens_per_sec_multi", 88.5},
                                            {"slo_version", 2},
                                            {"pruned_bar_metric", "ttft"},
                                            {"incumbent_benchmark_id", 9},
                                            {"unrelated", 1}});
    EXPECT_EQ(result, json::Value::parse(R"({"ttftMs":null,"tokensPerSecMulti":88.5,"sloVersion":null,
        "prunedBarMetric":"ttft","incumbentBenchmarkId":9})"));
    json::Value untouched = json::Value::object();
    // Columns that are no object add nothing at all, not even nulls.
    normalize_bench_metric_aliases(untouched, json::Value::array({1, 2}));
    EXPECT_TRUE(untouched.empty());
}

TEST(BenchResult, NotRunObjectAndLogTail) {
    const auto object = not_run_result_object("node-1", run_of(5, 6), "the engine container is gone");
    EXPECT_EQ(json::dump(object),
              R"({"nodeId":"node-1","benchmarkId":5,"resultId":6,"status":"failed","failureKind":"infrastructure",)"
              R"("notRun":true,"durationSeconds":0.0,"error":"engine session ended before this profile ran: )"
              R"(the engine container is gone"})");

    // 903 ASCII bytes then 2-byte characters: byte 5000 - 4096 = 904 is the
    // second byte of a character, so the tail starts one byte later.
    std::string text(903, 'a');
    for (int i = 0; i < 2048; ++i) text += "\xc3\xa9";
    // This last byte brings the total to 903 + 4096 + 1 = 5000. Without it the cut would fall at
    // byte 903, the first byte of a character, and the adjustment would not be tested.
    text += 'z';
    ASSERT_EQ(text.size(), 5000u);
    const std::string tail = bench_log_tail(text);
    EXPECT_EQ(tail.size(), 4095u);
    EXPECT_EQ(tail, text.substr(text.size() - 4095));
    EXPECT_EQ(bench_log_tail("short"), "short");
}

// The reports left by tests that ran earlier in the same process are dropped first, as the counts
// below expect only those made here.
TEST(BenchResult, FailuresFileReportsWithTheHeadlineOfTheirCode) {
    (void)core::take_error_reports();
    struct Case {
        std::uint8_t code;
        const char* headline;
    };
    // The headline depends on the code: 7 uses the failure's own text, and 9 gets the general
    // infrastructure wording. The outcome's error keeps the original text for every code in the
    // list.
    for (const Case c : {Case{5, "Tamber could not access Docker for a benchmark"},
                         Case{6, "Tamber could not launch the benchmark workload"},
                         Case{7, "the text itself"},
                         Case{8, "Tamber could not stage the benchmark model"},
                         Case{10, "Tamber could not prepare local benchmark storage"},
                         Case{9, "Tamber could not prepare benchmark infrastructure"}}) {
        const auto outcome = bench_failure(c.code, "BenchInfrastructureError", "the text itself");
        EXPECT_EQ(outcome.kind, BenchOutcome::Kind::Failed);
        EXPECT_EQ(outcome.failure_kind, BenchFailureKind::Infrastructure);
        EXPECT_EQ(outcome.error, "the text itself");
        // Taking the reports on every turn keeps one code's report from being counted with the
        // next. The code is printed through int because a std::uint8_t would be written as a
        // character.
        const auto taken = core::take_error_reports();
        ASSERT_TRUE(taken && taken->reports.size() == 1) << int(c.code);
        EXPECT_EQ(taken->reports[0].message, c.headline);
        EXPECT_EQ(static_cast<int>(taken->reports[0].tag), c.code);
    }
    // Three identical failures are filed as one report that counts its occurrences, so a repeated
    // launch problem doesn't fill the list. Its headline is the one for code 6, while each outcome
    // keeps the detailed text.
    for (int i = 0; i < 3; ++i) {
        const auto outcome = bench_launch_failure(6, "BenchEngineLaunchError", "engine launch returned no container id / port");
        EXPECT_EQ(outcome.error, "engine launch returned no container id / port");
    }
    const auto taken = core::take_error_reports();
    ASSERT_TRUE(taken && taken->reports.size() == 1);
    EXPECT_EQ(taken->reports[0].name, "BenchEngineLaunchError");
    EXPECT_EQ(taken->reports[0].occurrences, 3u);
    EXPECT_EQ(taken->reports[0].message, "Tamber could not launch the benchmark workload");
    EXPECT_EQ(bench_cancelled_outcome().error, "Benchmark cancelled");
}

}  // namespace
}  // namespace tamber_worker::bench
