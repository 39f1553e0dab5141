// Benchmark payloads: defaults, values carried as plain JSON, the model's kept
// keys, the command checks, and the launch payload they turn into.
#include "protocol/benchmark.hpp"

#include <gtest/gtest.h>

#include "record_cases.hpp"

namespace tamber_worker::protocol {
namespace {

using testing::Case;
using testing::expect_outcomes;
using testing::read_ok;

// Feeds JSON texts to the readers of the benchmark commands and checks the values they give or the
// message they refuse with. Many cases come from run_with, which puts this run into a small valid
// payload, so that only the part a case adds or swaps can decide the outcome. Later tests write
// the engine and model back out and read them as launch records, where a missing or repeated
// source that the benchmark reader let through is refused. The cancel commands are checked for the
// ids they accept.
constexpr std::string_view kRun = R"({"benchmarkId":1,"resultId":2,"loadProfile":"chat"})";

// Takes further members as text without a leading comma and adds the comma only when there are
// any, since JSON allows none before the closing brace. With "gpuIds":null the payload ends in
// "model":{"hfRepo":"a/b"},"gpuIds":null}. The second argument replaces the only run.
std::string run_with(std::string_view extra, std::string_view run = kRun) {
    return std::string(R"({"runs":[)") + std::string(run) +
           R"(],"recipeId":9,"engine":{"dockerImage":"x"},"model":{"hfRepo":"a/b"})" + (extra.empty() ? "" : ",") +
           std::string(extra) + "}";
}

TEST(RunBenchmark, MinimalPayloadTakesEveryDefault) {
    const auto payload = read_ok<RunBenchmarkPayload>(run_with(""));
    ASSERT_EQ(payload.runs.size(), 1u);
    EXPECT_EQ(payload.runs[0].benchmark_id, 1);
    EXPECT_EQ(payload.runs[0].result_id, 2);
    EXPECT_FALSE(payload.runs[0].pruning || payload.runs[0].corpus);
    EXPECT_EQ(payload.recipe_id, 9);
    // Left out, the parameters become an empty map and not null, so they can be treated as an
    // object without a check.
    EXPECT_EQ(payload.recipe_params, json::Value::object());
    EXPECT_EQ(payload.max_parallel_requests, 4u);
    // One check covers all five optional members, so a failure says that one of them was set but
    // not which.
    EXPECT_FALSE(payload.fixed_args || payload.gpu_ids || payload.objective || payload.vram || payload.hf_token);
    EXPECT_TRUE(payload.engine_actions.empty());
    // The repository has a field of its own and is not repeated among the kept keys, so a model
    // with nothing else keeps an empty object.
    EXPECT_EQ(payload.model.kept, json::Value::object());
}

TEST(RunBenchmark, Rules) {
    // Members with a default, such as maxParallelRequests, may be left out but not be null, while
    // optional ones such as gpuIds take null as absent. The number 4294967296 is 2^32, one more
    // than a u32 holds. An empty run list is refused only once the record has been read: cases
    // with "runs":[] and a bad model report the model. In the positional form the first four of
    // twelve places are required, and the engine's first place, its name, may be null.
    const std::string cases_text[][2] = {
        {run_with(R"("maxParallelRequests":null)"), "invalid type: null, expected u32"},
        {run_with(R"("maxParallelRequests":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
        {run_with(R"("maxParallelRequests":0)"), "ok"},
        {run_with(R"("gpuIds":null)"), "ok"},
        {run_with(R"("gpuIds":[0,-2])"), "ok"},
        {run_with(R"("vram":{"size":1},"objective":"throughput","hfToken":null)"), "ok"},
        {run_with(R"("recipeParams":null)"), "invalid type: null, expected a map"},
        {run_with(R"("engineActions":null)"), "invalid type: null, expected a sequence"},
        {run_with(R"("engineActions":[{"type":"cuda_device_order","value":"pci_bus_id","engine_families":[],"runtimes":[],"x":1}])"),
         "unknown field `x`, expected one of `value`, `engine_families`, `runtimes`"},
        {R"({"runs":[],"recipeId":1,"engine":{"dockerImage":"x"},"model":["a/b"]})",
         "invalid type: sequence, expected struct ModelPayload"},
        {R"({"runs":[],"recipeId":1,"engine":{"dockerImage":"x"},"model":{"source":"hub"}})",
         "missing field `hfRepo`"},
        {R"({"runs":[],"recipeId":1,"engine":{"dockerImage":"x"},"model":{"hfRepo":"a/b","hfRepo":"c/d"}})",
         "duplicate field `hfRepo`"},
        {R"({"runs":[],"recipeId":1,"engine":{"dockerImage":"x"},"model":{"hfRepo":"a/b"}})",
         "cmd:run_benchmark carries no run to measure"},
        {R"({"recipeId":1,"engine":{"dockerImage":"x"},"model":{"hfRepo":"a/b"}})", "missing field `runs`"},
        {R"({"runs":[],"recipeId":1.0,"engine":{"dockerImage":"x"},"model":{"hfRepo":"a/b"}})",
         "invalid type: floating point `1.0`, expected i64"},
        {R"({"runs":[{"benchmarkId":1,"resultId":2,"loadProfile":"p"}],"recipeId":1,"engine":{"dockerImage":"x","source":"anything"},"model":{"hfRepo":"a/b"}})",
         "ok"},
        {R"({"runs":[{"benchmarkId":1,"resultId":2,"loadProfile":"p"}],"recipeId":1,"engine":{"dockerImage":"x","failurePatterns":null},"model":{"hfRepo":"a/b"}})",
         "invalid type: null, expected a sequence"},
        // Positional forms; trailing positions may be left off, the model stays an object.
        {R"([[[1,2,"chat"]],9,[null,"x"],{"hfRepo":"a/b"}])", "ok"},
        {R"([[[1,2,"chat"]],9,[null,"x"]])", "invalid length 3, expected struct RunBenchmarkPayload with 12 elements"},
        {R"([[[1,2]],9,[null,"x"],{"hfRepo":"a/b"}])", "invalid length 2, expected struct BenchRun with 5 elements"},
    };
    for (const auto& [input, expected] : cases_text) {
        // The whole text must match, and the expected messages carry no line or column; the
        // position is checked in a test of its own below.
        EXPECT_EQ(testing::outcome_of<RunBenchmarkPayload>(input), expected) << input;
    }
}

TEST(RunBenchmark, RunsAndCorpus) {
    // Each text here takes the place of the default run. A corpus needs its sha256 but not its
    // size, and null means that there is none. The literals are raw, so "a\\b" reaches the reader
    // as a JSON escape for a single backslash.
    const std::string cases_text[][2] = {
        {run_with("", R"({"benchmarkId":1,"resultId":2,"loadProfile":"chat","corpus":null,"pruning":null})"), "ok"},
        {run_with("", R"({"benchmarkId":1,"resultId":2,"loadProfile":"chat","corpus":{"size":10}})"),
         "missing field `sha256`"},
        {run_with("", R"({"benchmarkId":1,"resultId":2,"loadProfile":"chat","corpus":{"sha256":"ab","size":-1}})"),
         "invalid value: integer `-1`, expected u64"},
        {run_with("", R"({"benchmarkId":1.5,"resultId":2,"loadProfile":"chat"})"),
         "invalid type: floating point `1.5`, expected i64"},
        {run_with("", R"({"benchmarkId":1,"loadProfile":"chat"})"), "missing field `resultId`"},
        // The profile and the hash are judged by corpus staging, for the run alone.
        {run_with("", R"({"benchmarkId":1,"resultId":2,"loadProfile":"chat_short","corpus":{"sha256":"ab"}})"), "ok"},
        {run_with("", R"({"benchmarkId":1,"resultId":2,"loadProfile":"../../etc/x","corpus":{"sha256":"ab"}})"), "ok"},
        {run_with("", R"({"benchmarkId":1,"resultId":2,"loadProfile":"a\\b","corpus":["ab",1]})"), "ok"},
        {run_with("", R"({"benchmarkId":1,"resultId":2,"loadProfile":"..","corpus":{"sha256":"ab"}})"), "ok"},
        {run_with("", R"({"benchmarkId":1,"resultId":2,"loadProfile":"a/b"})"), "ok"},
    };
    for (const auto& [input, expected] : cases_text) {
        EXPECT_EQ(testing::outcome_of<RunBenchmarkPayload>(input), expected) << input;
    }
}

TEST(RunBenchmark, ModelKeepsItsOtherKeysInOrder) {
    const auto payload = read_ok<RunBenchmarkPayload>(
        R"({"runs":[{"benchmarkId":1,"resultId":2,"loadProfile":"chat"}],"recipeId":9,"engine":{"dockerImage":"x"},)"
        R"("model":{"source":"hub","hfRepo":"a/b","downloadable":false,"revision":"r","extra":null,"source":"x"}})");
    EXPECT_EQ(payload.model.hf_repo, "a/b");
    // Keys other than hfRepo stay in the order they arrived, with the null value and both "source"
    // entries; merging the repeated key here would hide it from the launch.
    EXPECT_EQ(json::dump(payload.model.kept),
              R"({"source":"hub","downloadable":false,"revision":"r","extra":null,"source":"x"})");
    // Writing puts hfRepo first, wherever it stood in the input, and the kept keys after it.
    const json::Value model = json::write(payload.model);
    EXPECT_EQ(json::dump(model),
              R"({"hfRepo":"a/b","source":"hub","downloadable":false,"revision":"r","extra":null,"source":"x"})");
    // A repeated key reaches the launch's reader, which refuses it as it would from the controller.
    EXPECT_EQ(json::read<ModelRef>(model).error().text(), "duplicate field `source`");
}

TEST(RunBenchmark, ErrorsInsideTheModelPointAtTheRightMember) {
    // The position is counted in the whole text, not from the start of the model. On the second
    // line the key "hfRepo" spans columns 31 to 38 and the colon is at 39, so the 5 is at column
    // 40. The unknown key "x" before it is kept and must not shift the count.
    auto payload = json::read_text<RunBenchmarkPayload>(
        "{\"runs\":[],\"recipeId\":1,\"engine\":{\"dockerImage\":\"x\"},\n"
        "\"model\":{\"source\":\"hub\",\"x\":1,\"hfRepo\":5}}");
    ASSERT_FALSE(payload.has_value());
    EXPECT_EQ(payload.error().text(), "invalid type: integer `5`, expected a string at line 2 column 40");
}

// The engine and model that the benchmark hands on read as the launch's own records.
TEST(RunBenchmark, WrittenEngineAndModelReadAsLaunchRecords) {
    const auto payload = read_ok<RunBenchmarkPayload>(
        R"({"runs":[{"benchmarkId":1,"resultId":2,"loadProfile":"chat"}],"recipeId":9,
            "engine":{"dockerImage":"img","name":"vllm","failurePatterns":[{"id":"o","failure_class":{"oom":null},"pattern":"p"}],
                      "source":{"host":"h","port":5000,"grant":"g","servingNodeId":"n"}},
            "model":{"hfRepo":"a/b","source":"hub","downloadable":true,"revision":"r"},
            "vram":{"physical_per_gpu_gb":24,"reserved_per_gpu_gb":2}})");
    const json::Value engine = json::write(payload.engine);
    // The failure class came in as {"oom":null} and is written in its short form "oom". Engine
    // members that were not given are written as null, which the launch reader must accept.
    EXPECT_EQ(json::dump(engine),
              R"({"name":"vllm","dockerImage":"img","argsMap":null,"processCommand":null,"healthCheck":null,)"
              R"("failurePatterns":[{"id":"o","failure_class":"oom","pattern":"p"}],)"
              R"("source":{"host":"h","port":5000,"grant":"g","servingNodeId":"n"}})");

    // Builds the launch by hand from the written parts, with an empty GPU list and a made-up name
    // to complete the record.
    json::Value launch = json::Value::object();
    launch["name"] = "bench-infer-1-2";
    launch["gpuIds"] = json::Value::array();
    launch["engine"] = engine;
    launch["model"] = json::write(payload.model);
    // The benchmark passes this object on as plain JSON; only the launch reader turns it into
    // numbers, as the check for 24 below shows.
    launch["vram"] = *payload.vram;
    auto recipe = json::read<LaunchRecipePayload>(launch);
    ASSERT_TRUE(recipe.has_value()) << recipe.error().text();
    EXPECT_EQ(recipe->engine.source->serving_node_id, "n");
    EXPECT_EQ(recipe->model.revision, "r");
    EXPECT_DOUBLE_EQ(recipe->vram->physical_per_gpu_gb, 24);

    // Whatever the model held is judged by the launch, not by the benchmark.
    launch["model"] = json::write(read_ok<RunBenchmarkPayload>(run_with("")).model);
    // The smallest payload names only the repository. That is enough for the benchmark reader, but
    // a launch also requires the model's source.
    EXPECT_EQ(json::read<LaunchRecipePayload>(launch).error().text(), "missing field `source`");
}

TEST(CancelBenchmark, IdsMustNameARun) {
    // Zero is a valid benchmark id here, but a result id starts at one, so 0 with 1 passes and 0
    // with 0 does not. One message covers both ids, whichever is wrong. A missing id is reported
    // as a missing field and not as a bad value.
    const Case cases[] = {
        {R"({"benchmarkId":0,"resultId":1})", "ok"},
        {R"({"benchmarkId":0,"resultId":0})", "benchmarkId must be non-negative and resultId must be positive"},
        {R"({"benchmarkId":-1,"resultId":5})", "benchmarkId must be non-negative and resultId must be positive"},
        {R"({"benchmarkId":0})", "missing field `resultId`"},
        {R"([3,4])", "ok"},
        {R"([3])", "invalid length 1, expected struct CancelBenchmarkPayload with 2 elements"},
    };
    expect_outcomes<CancelBenchmarkPayload>(cases);
}

TEST(CancelBenchmarkSession, IdMustBePositive) {
    // Here zero is refused, unlike in the command above, because the id has to name a session. An
    // unknown key beside a valid id is ignored.
    const Case cases[] = {
        {R"({"benchmarkId":0})", "benchmarkId must identify a managed benchmark session"},
        {R"({"benchmarkId":-3})", "benchmarkId must identify a managed benchmark session"},
        {R"({"benchmarkId":7,"unknown":true})", "ok"},
        {R"({})", "missing field `benchmarkId`"},
    };
    expect_outcomes<CancelBenchmarkSessionPayload>(cases);
}

}  // namespace
}  // namespace tamber_worker::protocol
