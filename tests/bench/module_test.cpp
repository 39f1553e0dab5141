/*
 * Sends commands to the bench module and compares its immediate answer with what follows:
 * completion messages, reserved GPUs and the marker files that started harnesses leave. The usual
 * harness sleeps until it is killed, so an accepted run stays in flight while later commands
 * collide with it or cancel it. GPU reservations are not tied to one module and can outlive it, so
 * each test that starts runs ends them by a cancellation or a shutdown. The cancellation-log and
 * description tests need no harness and build their module directly.
 */
#include "bench/module.hpp"

#include <limits>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "pipeline_fixture.hpp"
#include "router/events.hpp"

namespace tamber_worker::bench {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using bench_testing::bench_request;
using bench_testing::BenchSession;
using bench_testing::HarnessBench;
using namespace std::chrono_literals;

// Holds one session and one signed harness per test. Several modules can be made on them, which
// the session-end test uses to play two sessions in a row.
class BenchModuleCommands : public ::testing::Test {
protected:
    void SetUp() override {
        if (!bench.signer.ok()) GTEST_SKIP() << "minisign is not installed";
        // A harness that runs until it is killed: requests stay in flight.
        bench.harness(R"(touch "$BENCH_TEST_DIR/started-$$"
exec sleep 60)");
    }

    // A short shutdown wait and a long launch delay together produce a run that outlives its
    // module; the defaults suit the other tests.
    std::unique_ptr<BenchModule> make_module(std::chrono::steady_clock::duration shutdown_wait = kShutdownWait,
                                             std::chrono::milliseconds launch_delay = 0ms) {
        return std::make_unique<BenchModule>(bench.key(), bench.options(launch_delay), shutdown_wait);
    }
    router::CommandResult command(BenchModule& module, std::string type, json::Value payload) {
        // Returns when the command has been answered. For cmd:run_benchmark that is before the
        // measurement ends, so tests poll for later effects.
        return session.runtime.run(module.handle(std::move(type), std::move(payload), *session.context));
    }
    // Each harness start leaves one file named after its shell's pid, and nothing removes it, so
    // this counts starts so far and not harnesses still running.
    std::size_t started_harnesses() const {
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(bench.dir.path())) {
            count += entry.path().filename().string().starts_with("started-");
        }
        return count;
    }

    BenchSession session;
    HarnessBench bench;
};

// The runs of the first and third commands stay in flight to the end, so the later checks depend
// on their result ids 1 and 3 and on GPU 0 being taken.
TEST_F(BenchModuleCommands, ReservesGpusAndRefusesWhatIsBusyOrAlreadyRunning) {
    auto module = make_module();
    // The triple is benchmark id 1, result id 1, profile a.
    EXPECT_EQ(command(*module, "cmd:run_benchmark", bench_request({{1, 1, "a"}})), (json::Value{{"started", true}}));
    EXPECT_TRUE(bench_gpu_busy(0)) << "no gpuIds reserves GPU 0";
    // Result 2 is new, so only GPU 0 stands in the way. A busy GPU is a normal answer with started
    // false, not a command error.
    EXPECT_EQ(command(*module, "cmd:run_benchmark", bench_request({{2, 2, "a"}})),
              json::Value::parse(R"({"started":false,"reason":"gpu_busy"})"));
    EXPECT_EQ(command(*module, "cmd:run_benchmark", bench_request({{3, 3, "a"}}, json::Value::array())),
              (json::Value{{"started", true}}))
        << "an empty GPU list never conflicts";

    // A result id already running, on free GPUs: refused, its GPUs released.
    const auto duplicate = command(*module, "cmd:run_benchmark", bench_request({{8, 4, "a"}, {8, 3, "b"}}, json::Value::array({5})));
    // Result 4 is free but result 3 runs under benchmark 3, so the request is refused as a whole,
    // although it names benchmark 8: result ids are compared across benchmarks.
    ASSERT_FALSE(duplicate.has_value());
    EXPECT_EQ(duplicate.error().display(), "result 3 is already running");
    EXPECT_FALSE(bench_gpu_busy(5));

    // Bad payloads.
    EXPECT_EQ(command(*module, "cmd:run_benchmark", json::Value{{"runs", json::Value::array()}}).error().kind(),
              router::CommandError::Kind::BadPayload);
    auto bad_pattern = bench_request({{1, 9, "a"}}, json::Value::array());
    // An opening parenthesis alone is not a valid regular expression.
    bad_pattern["engine"]["failurePatterns"][0]["pattern"] = "(";
    EXPECT_EQ(command(*module, "cmd:run_benchmark", bad_pattern).error().kind(), router::CommandError::Kind::BadPayload);
    EXPECT_EQ(command(*module, "cmd:other", json::Value::object()).error().display(),
              "capability unavailable: bench owns no command cmd:other");

    session.runtime.run(module->shutdown());
    // The shutdown ended the sleeping run and gave its GPU back.
    EXPECT_FALSE(bench_gpu_busy(0));
}

// Cancels the first of two runs on its own and the rest through the session, with the unknown and
// malformed ids tried in between while a run is in flight.
TEST_F(BenchModuleCommands, CancelsOneResultOrAWholeSession) {
    auto module = make_module();
    ASSERT_TRUE(command(*module, "cmd:run_benchmark", bench_request({{6, 1, "a"}, {6, 2, "b"}})).has_value());
    // Only one harness has started although the request holds two runs, as they are measured one
    // after the other. Waiting for it makes sure that the cancellation meets a running harness.
    ASSERT_TRUE(test_support::comes_within(20s, [&] { return started_harnesses() == 1; }));

    // Benchmark id 0 is acceptable here and simply matches no run, whereas the session
    // cancellation below rejects 0 as a bad payload.
    EXPECT_EQ(command(*module, "cmd:cancel_benchmark", {{"benchmarkId", 0}, {"resultId", 1}}),
              (json::Value{{"cancelled", false}}));
    EXPECT_EQ(command(*module, "cmd:cancel_benchmark", {{"benchmarkId", 0}, {"resultId", 0}}).error().display(),
              "bad payload: benchmarkId must be non-negative and resultId must be positive");
    EXPECT_EQ(command(*module, "cmd:cancel_benchmark_session", {{"benchmarkId", 0}}).error().display(),
              "bad payload: benchmarkId must identify a managed benchmark session");
    // An id that is well formed but unknown gives cancelled false, not an error.
    EXPECT_EQ(command(*module, "cmd:cancel_benchmark_session", {{"benchmarkId", 99}}), (json::Value{{"cancelled", false}}));

    // Cancelling the running result kills its harness; the second profile runs.
    EXPECT_EQ(command(*module, "cmd:cancel_benchmark", {{"benchmarkId", 6}, {"resultId", 1}}),
              (json::Value{{"cancelled", true}}));
    // The first marker stays in place, so a count of 2 means that the second harness has started.
    ASSERT_TRUE(test_support::comes_within(20s, [&] { return started_harnesses() == 2; }));

    // The session cancel answers once the run has ended and reported.
    EXPECT_EQ(command(*module, "cmd:cancel_benchmark_session", {{"benchmarkId", 6}}), (json::Value{{"cancelled", true}}));
    const auto results = BenchSession::payloads(session.take(), router::kBenchmarkCompleteType);
    ASSERT_EQ(results.size(), 2u);
    // The results come in run order: the first was ended by its own cancellation, the second by
    // that of the session.
    EXPECT_EQ(results[0]["error"], "Benchmark cancelled");
    EXPECT_EQ(results[1]["error"], "Benchmark cancelled");
    EXPECT_FALSE(bench_gpu_busy(0));
    EXPECT_EQ(command(*module, "cmd:cancel_benchmark", {{"benchmarkId", 6}, {"resultId", 2}}),
              (json::Value{{"cancelled", false}}))
        << "the finished run left the registry";
}

// The request is read first, then its failure patterns and its runs are
// judged; a run's profile and corpus are judged when that run is admitted,
// and fail that run alone.
TEST_F(BenchModuleCommands, RefusesARequestInTheOrderOfItsRulesAndLeavesTheCorpusRulesToEachRun) {
    // Has the length and alphabet of a SHA-256 in hexadecimal, so the hash rule passes and the
    // profile rule can be reached.
    const std::string digest(64, 'a');
    // Takes the request by value, so the caller's payload stays as it was.
    auto with_corpus = [](json::Value request, std::string_view sha256) {
        for (auto& run : request["runs"]) run["corpus"] = {{"sha256", sha256}};
        return request;
    };
    // Breaks two rules at once, a recipeId that is a string and the profile name "..". The answer
    // names only the first, because the payload fails before any run is looked at.
    auto unreadable = with_corpus(bench_request({{1, 1, ".."}}, json::Value::array()), digest);
    unreadable["recipeId"] = "7";
    // Holds the same pattern twice and no run at all. The expected error names the duplicate at
    // index 1, which shows that patterns are judged before the missing runs.
    auto no_run_bad_pattern = bench_request({}, json::Value::array());
    no_run_bad_pattern["engine"]["failurePatterns"].push_back(no_run_bad_pattern["engine"]["failurePatterns"][0]);
    const struct {
        json::Value payload;
        std::string error;
    } refused[] = {
        {unreadable, R"(bad payload: invalid type: string "7", expected i64)"},
        {no_run_bad_pattern, "bad payload: failurePatterns[1] duplicates id oom"},
        {bench_request({}, json::Value::array()), "bad payload: cmd:run_benchmark carries no run to measure"},
    };
    auto module = make_module();
    for (const auto& [payload, error] : refused) {
        const auto answer = command(*module, "cmd:run_benchmark", payload);
        ASSERT_FALSE(answer.has_value()) << json::dump(payload);
        EXPECT_EQ(answer.error().display(), error) << json::dump(payload);
    }

    // Each run's corpus: the hash first, then the profile as a file name.
    const std::string with_nul("a\0b", 3);
    // The four runs differ in result id, 11 to 14, by which their errors are told apart below. The
    // name with a NUL was built with an explicit length of 3, since a plain literal would end
    // after the a.
    auto request = with_corpus(bench_request({{1, 11, ".."}, {1, 12, ".."}, {1, 13, "../../etc/x"}, {1, 14, with_nul}},
                                             json::Value::array()),
                               digest);
    // Run 11 now breaks both corpus rules, and its expected error is the one about the hash, which
    // proves the order.
    request["runs"][0]["corpus"]["sha256"] = "zz";
    const std::map<std::int64_t, std::string> expected = {
        {11, "corpus staging: controller sent a malformed corpus sha256 (zz)"},
        {12, "corpus staging: invalid corpus profile name (..)"},
        {13, "corpus staging: invalid corpus profile name (../../etc/x)"},
        {14, "corpus staging: invalid corpus profile name (" + with_nul + ")"},
    };
    // The command is accepted although every run in it will fail, as the corpus rules belong to
    // the runs.
    ASSERT_EQ(command(*module, "cmd:run_benchmark", request), (json::Value{{"started", true}}));
    std::vector<json::Value> results;
    // Completion messages arrive one by one, so each poll adds what it took to the results until
    // all four are there.
    ASSERT_TRUE(test_support::comes_within(20s, [&] {
        for (auto& result : BenchSession::payloads(session.take(), router::kBenchmarkCompleteType)) {
            results.push_back(std::move(result));
        }
        return results.size() >= expected.size();
    }));
    std::map<std::int64_t, std::string> errors;
    for (const auto& result : results) errors[result["resultId"].get<std::int64_t>()] = result["error"].get<std::string>();
    // Comparing whole maps also catches a result id that was not expected or is missing.
    EXPECT_EQ(errors, expected);
    // No run was admitted, so no engine was launched for them.
    EXPECT_TRUE(bench.launches.empty());
    session.runtime.run(module->shutdown());
}

// The launch takes 3 s and the shutdown waits 300 ms, so the first module is done while its run
// still sits in the launch. The run then has to end by itself and free GPU 2.
TEST_F(BenchModuleCommands, ASessionEndWaitsBoundedAndAnOutlivingRunKeepsItsGpus) {
    // The launch takes long: a cancellation cannot end the run before it.
    auto module = make_module(300ms, 3s);
    ASSERT_TRUE(command(*module, "cmd:run_benchmark", bench_request({{7, 1, "a"}}, json::Value::array({2}))).has_value());
    // The launch is recorded before its delay begins, so an entry means that the launch is under
    // way. The lock is needed because the launch callback writes the list from the runtime.
    ASSERT_TRUE(test_support::comes_within(20s, [&] {
        std::lock_guard lock(bench.mutex);
        return !bench.launches.empty();
    }));
    const auto before = std::chrono::steady_clock::now();
    session.runtime.run(module->shutdown());
    // The limit of 2 s lies between the 300 ms wait and the 3 s launch: a shutdown that waited for
    // the launch would exceed it.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s) << "the shutdown wait is bounded";

    // The next session's module does not list the run, but its GPU is still busy.
    auto next = make_module();
    // Result 2 was never used, so the refusal can come only from GPU 2, which the earlier run
    // still holds.
    const auto refused = command(*next, "cmd:run_benchmark", bench_request({{8, 2, "a"}}, json::Value::array({2})));
    ASSERT_TRUE(refused.has_value()) << refused.error().display();
    EXPECT_EQ(*refused, json::Value::parse(R"({"started":false,"reason":"gpu_busy"})"));
    // The GPU becomes free only when the delayed launch has returned and the cancelled run has
    // finished.
    ASSERT_TRUE(test_support::comes_within(20s, [] { return !bench_gpu_busy(2); }));
    const auto results = BenchSession::payloads(session.take(), router::kBenchmarkCompleteType);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["error"], "Benchmark cancelled") << "cancelled by the session's end, reported after the launch";
    // The cancellation was seen after the launch and before the measurement, so the harness never
    // ran.
    EXPECT_EQ(started_harnesses(), 0u);
    // The same request that was refused above is now accepted by the same module.
    EXPECT_EQ(command(*next, "cmd:run_benchmark", bench_request({{8, 2, "a"}}, json::Value::array({2})))->at("started"),
              true);
    session.runtime.run(next->shutdown());
}

// A refused cancellation logs the reader's error, or the ids when they read
// but name no run; an id beyond the signed range never shows wrapped.
TEST(BenchModuleCancellation, LogsTheReadersErrorOrTheIdsThatRead) {
    // The large numbers sit at the edges: 9223372036854775808 is one above the largest signed
    // 64-bit value, and 18446744073709551615 would wrap to -1. Payloads written as arrays give the
    // fields by position, so [3,0] reads as benchmark 3 and result 0.
    const struct {
        std::string_view command;
        std::string_view payload;
        std::string error;
        json::Value logged;  // the WARN's fields beside its message and command
    } cases[] = {
        {"cmd:cancel_benchmark_session", R"({"benchmarkId":9223372036854775808})",
         "bad payload: invalid value: integer `9223372036854775808`, expected i64", {}},
        {"cmd:cancel_benchmark_session", R"({"benchmarkId":18446744073709551615})",
         "bad payload: invalid value: integer `18446744073709551615`, expected i64", {}},
        {"cmd:cancel_benchmark_session", R"({"benchmarkId":"7"})",
         R"(bad payload: invalid type: string "7", expected i64)", {}},
        {"cmd:cancel_benchmark_session", R"({"benchmarkId":0})",
         "bad payload: benchmarkId must identify a managed benchmark session", {{"benchmark_id", 0}}},
        {"cmd:cancel_benchmark_session", R"([-9223372036854775808])",
         "bad payload: benchmarkId must identify a managed benchmark session",
         {{"benchmark_id", std::numeric_limits<std::int64_t>::min()}}},
        {"cmd:cancel_benchmark", R"({"benchmarkId":9223372036854775808,"resultId":1})",
         "bad payload: invalid value: integer `9223372036854775808`, expected i64", {}},
        {"cmd:cancel_benchmark", R"({"benchmarkId":1,"resultId":18446744073709551615})",
         "bad payload: invalid value: integer `18446744073709551615`, expected i64", {}},
        {"cmd:cancel_benchmark", R"({"benchmarkId":-1})", "bad payload: missing field `resultId`", {}},
        {"cmd:cancel_benchmark", R"({"benchmarkId":-1,"resultId":5})",
         "bad payload: benchmarkId must be non-negative and resultId must be positive",
         {{"benchmark_id", -1}, {"result_id", 5}}},
        {"cmd:cancel_benchmark", R"([3,0])",
         "bad payload: benchmarkId must be non-negative and resultId must be positive",
         {{"benchmark_id", 3}, {"result_id", 0}}},
    };
    BenchSession session;
    // The key is only a placeholder string; these commands are refused before any harness would be
    // verified or run.
    BenchModule module(std::string("key"));
    for (const auto& [type, text, error, logged] : cases) {
        auto payload = json::parse(text);
        ASSERT_TRUE(payload.has_value()) << text;
        // A new capture for each case keeps the warnings of earlier cases out of the count below.
        test_support::LogCapture capture;
        const auto answer = session.runtime.run(module.handle(std::string(type), *payload, *session.context));
        const auto lines = capture.finish();
        ASSERT_FALSE(answer.has_value()) << text;
        EXPECT_EQ(answer.error().display(), error) << text;

        const bool session_wide = type == "cmd:cancel_benchmark_session";
        const auto warnings = test_support::lines_with_message(
            lines, session_wide ? "rejected benchmark session cancellation" : "rejected benchmark cancellation");
        ASSERT_EQ(warnings.size(), 1u) << text;
        EXPECT_EQ(warnings[0]["level"], "WARN");
        // Starts with the fields common to both kinds of refusal. A case that lists no ids expects
        // the reader's error text, and a case with ids expects those and no error field.
        json::Value fields = {{"message", warnings[0]["fields"]["message"]}, {"command", std::string(type)}};
        for (const auto& [key, value] : (logged.is_null() ? json::Value{{"error", error}} : logged).items()) {
            fields[key] = value;
        }
        // The whole object is compared, so an extra field, such as an id that was not read, fails
        // the test.
        EXPECT_EQ(warnings[0]["fields"], fields) << text;
    }
}

// The key alone decides availability: without one the module still describes itself but reports
// that it cannot verify the harness.
TEST(BenchModuleDescribe, WithoutAKeyTheModuleIsUnavailable) {
    BenchSession session;
    const BenchModule without(std::nullopt);
    EXPECT_EQ(without.describe(*session.context).available, false);
    EXPECT_EQ(without.describe(*session.context).detail,
              "unavailable: no TMBR_UPDATE_PUBKEY embedded — cannot verify the bench binary");
    const BenchModule with(std::string("key"));
    EXPECT_TRUE(with.describe(*session.context).available);
    EXPECT_EQ(with.describe(*session.context).detail, "signing key present; bench binary verified before every exec");
    EXPECT_EQ(with.name(), "bench");
    // The comparison fixes the order of the commands as well as their names.
    EXPECT_EQ(std::vector<std::string_view>(with.commands().begin(), with.commands().end()),
              (std::vector<std::string_view>{"cmd:run_benchmark", "cmd:cancel_benchmark", "cmd:cancel_benchmark_session"}));
}

}  // namespace
}  // namespace tamber_worker::bench
