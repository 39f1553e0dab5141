// The launch recipe payload: defaults, positional forms with trailing
// positions left off, enumerations, the engine action, and what is written.
#include "protocol/launch_recipe.hpp"

#include <gtest/gtest.h>

#include "record_cases.hpp"

namespace tamber_worker::protocol {
namespace {

using testing::Case;
using testing::expect_outcomes;
using testing::read_ok;

// Pins the rules for reading a launch recipe and for writing its failure patterns and engine
// actions. Three helpers vary one part of a valid payload at a time: with adds top-level members,
// with_model swaps the model and with_engine swaps the engine. The tables then compare "ok" or the
// exact error text, so a case must contain just one fault or rely on the order in which faults are
// found. Later tests look at the values that were read and send written records back through the
// reader.
constexpr std::string_view kMinimal =
    R"({"name":"n","gpuIds":[],"engine":{"dockerImage":"x"},"model":{"hfRepo":"a/b","source":"hub","downloadable":true}})";

// The minimal payload with `extra` spliced in as further members.
std::string with(std::string_view extra) {
    std::string text(kMinimal);
    // The insertion point is just before the last character, which must be the closing brace, so
    // kMinimal may not end in whitespace. For example, adding "vram":null gives a text that ends
    // in "downloadable":true},"vram":null}. The comma assumes that the object already has members.
    text.insert(text.size() - 1, "," + std::string(extra));
    return text;
}

// The model goes in as raw JSON, so a case can pass either an object or an array. The rest of the
// payload is valid, which ties any error to the model.
std::string with_model(std::string_view model) {
    return R"({"name":"n","gpuIds":[],"engine":{"dockerImage":"x"},"model":)" + std::string(model) + "}";
}

// Works like with_model, but for the engine; the model after it stays valid.
std::string with_engine(std::string_view engine) {
    return R"({"name":"n","gpuIds":[],"engine":)" + std::string(engine) +
           R"(,"model":{"hfRepo":"a/b","source":"hub","downloadable":true}})";
}

TEST(LaunchRecipe, MinimalPayloadTakesEveryDefault) {
    const auto payload = read_ok<LaunchRecipePayload>(kMinimal);
    EXPECT_EQ(payload.name, "n");
    EXPECT_TRUE(payload.gpu_ids.empty());
    // Absent parameters become an empty object and not null, so code that walks them needs no null
    // test.
    EXPECT_EQ(payload.recipe_params, json::Value::object());
    EXPECT_FALSE(payload.fixed_args.has_value());
    EXPECT_TRUE(payload.engine_actions.empty());
    EXPECT_FALSE(payload.vram.has_value());
    EXPECT_FALSE(payload.hf_token.has_value());
    EXPECT_FALSE(payload.source_plan.has_value());
    // Each operand tests whether the optional holds a value, not what the value is. A failure here
    // does not tell which of the five was set.
    EXPECT_FALSE(payload.engine.name || payload.engine.args_map || payload.engine.process_command ||
                 payload.engine.health_check || payload.engine.source);
    EXPECT_TRUE(payload.engine.failure_patterns.empty());
    EXPECT_EQ(payload.model.hf_repo, "a/b");
    EXPECT_TRUE(payload.model.downloadable);
    EXPECT_FALSE(payload.model.manifest || payload.model.revision || payload.model.gguf_file);
}

TEST(LaunchRecipe, TopLevelRules) {
    // Absent and null are not the same thing. The optional keys vram, fixedArgs, hfToken and
    // sourcePlan accept null, but recipeParams and engineActions have a default just for absence
    // and report null as a wrong type. Unknown keys are skipped, while a second "name" is an
    // error. In the case with an empty engine, gpuIds is missing too, yet dockerImage is reported,
    // because the engine was read before absent keys were looked for. GPU ids may be negative but
    // must be whole and fit i64.
    const std::string cases_text[][2] = {
        {with(R"("vram":null)"), "ok"},
        {with(R"("vram":{"physical_per_gpu_gb":80})"), "missing field `reserved_per_gpu_gb`"},
        {with(R"("vram":{"reserved_per_gpu_gb":6.5})"), "missing field `physical_per_gpu_gb`"},
        {with(R"("vram":{"physical_per_gpu_gb":80,"reserved_per_gpu_gb":6.5,"x":1})"), "ok"},
        {with(R"("vram":{"physical_per_gpu_gb":"80","reserved_per_gpu_gb":6.5})"),
         "invalid type: string \"80\", expected f64"},
        {with(R"("recipeParams":null)"), "invalid type: null, expected a map"},
        {with(R"("recipeParams":[])"), "invalid type: sequence, expected a map"},
        {with(R"("engineActions":null)"), "invalid type: null, expected a sequence"},
        {with(R"("fixedArgs":null,"hfToken":null,"sourcePlan":null)"), "ok"},
        {with(R"("sourcePlan":{"files":[{}]})"), "missing field `relPath`"},
        {with(R"("unknownKey":{"deep":[1,2]})"), "ok"},
        {with(R"("name":"again")"), "duplicate field `name`"},
        {R"({"name":"n","gpuIds":[0,-1],"engine":{"dockerImage":"x"},"model":["a/b","hub",null,true]})", "ok"},
        {R"({"name":"n","gpuIds":[1.5],"engine":{"dockerImage":"x"},"model":["a/b","hub",null,true]})",
         "invalid type: floating point `1.5`, expected i64"},
        {R"({"name":"n","gpuIds":[9223372036854775808],"engine":["n","x"],"model":["a/b","hub",null,true]})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"name":"n","gpuIds":null,"engine":{"dockerImage":"x"},"model":["a/b","hub",null,true]})",
         "invalid type: null, expected a sequence"},
        // Missing keys are reported after every present key was read, in table order.
        {R"({"model":{"hfRepo":"a/b","source":"hub","downloadable":true},"engine":{"dockerImage":"x"}})",
         "missing field `name`"},
        {R"({"name":"n","engine":{}})", "missing field `dockerImage`"},
        {R"({"name":"n"})", "missing field `gpuIds`"},
        // Positional forms.
        {R"(["n",[0],[null,"x"],["a/b","hub",null,true]])", "ok"},
        {R"(["n",[0],[null,"x"]])", "invalid length 3, expected struct LaunchRecipePayload with 10 elements"},
        {R"(["n",[0],[null,"x"],["a/b","hub",null,true],{},null,[],null,null,null,1])",
         "invalid length 11, expected fewer elements in array"},
        {R"(["n",[0],["x"],["a/b","hub",null,true]])",
         "invalid length 1, expected struct LaunchEngine with 7 elements"},
        {R"(["n",[0],[null,"x"],["a/b","hub"]])", "invalid length 3, expected struct ModelRef with 6 elements"},
        {R"(["n",[0],[null,"x"],["a/b","hub",null,true],null])", "invalid type: null, expected a map"},
    };
    // In the array forms the number in "invalid length" is the zero-based index of the first
    // required position not supplied, not always the element count. A model of ["a/b","hub"] has
    // two elements but reports 3: index 2 is optional and is filled in, and index 3, downloadable,
    // is not. A recipe needs its first four positions and may leave off the other six. An explicit
    // null in the fifth is still refused, since the default applies to a position left off, and an
    // eleventh element is too many.
    for (const auto& [input, expected] : cases_text) {
        EXPECT_EQ(testing::outcome_of<LaunchRecipePayload>(input), expected) << input;
    }
}

TEST(LaunchRecipe, ModelRules) {
    // The flag has no default and no null form, while manifest and revision accept null. A
    // manifest that is given must be complete. A repository id needs exactly two parts separated
    // by a slash: "gpt2" has one and "a/b/c" has three. "../etc" and "a/.." do have two, but a
    // ".." part would step out of the directory when the id is used as a path. The last case shows
    // that the array form gets the same check.
    const std::string cases_text[][2] = {
        {with_model(R"({"hfRepo":"a/b","source":"hub","downloadable":null})"),
         "invalid type: null, expected a boolean"},
        {with_model(R"({"hfRepo":"a/b","source":"hub"})"), "missing field `downloadable`"},
        {with_model(R"({"downloadable":true})"), "missing field `hfRepo`"},
        {with_model(R"({"hfRepo":"a/b","source":"hub","downloadable":false,"manifest":null,"revision":null})"), "ok"},
        {with_model(R"({"hfRepo":"a/b","source":"hub","downloadable":false,"manifest":{"version":1}})"),
         "missing field `files`"},
        {with_model(R"({"hfRepo":"a/b","source":"hub","downloadable":false,"ggufFile":"q4.gguf","x":[]})"), "ok"},
        // The repository id becomes a cache path.
        {with_model(R"({"hfRepo":"../etc","source":"hub","downloadable":true})"),
         "hfRepo must be a complete safe repository id"},
        {with_model(R"({"hfRepo":"a/b/c","source":"hub","downloadable":true})"),
         "hfRepo must be a complete safe repository id"},
        {with_model(R"({"hfRepo":"gpt2","source":"hub","downloadable":true})"),
         "hfRepo must be a complete safe repository id"},
        {with_model(R"(["a/..","hub",null,true])"), "hfRepo must be a complete safe repository id"},
    };
    for (const auto& [input, expected] : cases_text) {
        EXPECT_EQ(testing::outcome_of<LaunchRecipePayload>(input), expected) << input;
    }
}

TEST(LaunchRecipe, EngineFailurePatternsAndRegistry) {
    // A failure class is a name matched with case, or a map with that name as its one key; two
    // keys are refused. A number is refused as well, unlike the enumerations in engine actions,
    // which accept an index. Port 65535 is the highest that fits u16, and both 65536 and -1 are
    // reported as bad values, not bad types. argsMap is a string, so a JSON map has to be sent as
    // text. The list of patterns may be absent but not null, whereas name and healthCheck may be
    // null.
    const std::string cases_text[][2] = {
        {with_engine(R"({"dockerImage":"x","failurePatterns":null})"), "invalid type: null, expected a sequence"},
        {with_engine(R"({"dockerImage":"x","failurePatterns":[{"id":"a","failure_class":"OOM","pattern":"p"}]})"),
         "unknown variant `OOM`, expected one of `oom`, `engine_arg`, `unsupported_quant`, `model_load`, "
         "`image_pull`, `driver_mismatch`, `boot_timeout`, `preflight`, `runtime_timeout`, `no_progress`, "
         "`unknown`"},
        {with_engine(R"({"dockerImage":"x","failurePatterns":[{"id":"a","failure_class":{"oom":null},"pattern":"p"}]})"),
         "ok"},
        {with_engine(R"({"dockerImage":"x","failurePatterns":[{"id":"a","failure_class":3,"pattern":"p"}]})"),
         "invalid type: integer `3`, expected string or map"},
        {with_engine(
             R"({"dockerImage":"x","failurePatterns":[{"id":"a","failure_class":{"oom":null,"model_load":null},"pattern":"p"}]})"),
         "invalid value: map, expected map with a single key"},
        {with_engine(R"({"dockerImage":"x","failurePatterns":[["a","oom"]]})"),
         "invalid length 2, expected struct FailurePattern with 3 elements"},
        {with_engine(R"({"dockerImage":"x","source":{"host":"h","port":65535,"grant":"g","servingNodeId":"n","z":1}})"),
         "ok"},
        {with_engine(R"({"dockerImage":"x","source":{"host":"h","port":65536,"grant":"g","servingNodeId":"n"}})"),
         "invalid value: integer `65536`, expected u16"},
        {with_engine(R"({"dockerImage":"x","source":{"host":"h","port":-1,"grant":"g","servingNodeId":"n"}})"),
         "invalid value: integer `-1`, expected u16"},
        {with_engine(R"({"dockerImage":"x","source":{"host":"h","port":80,"grant":"g"}})"),
         "missing field `servingNodeId`"},
        {with_engine(R"({"dockerImage":"x","argsMap":{"a":1}})"), "invalid type: map, expected a string"},
        {with_engine(R"({"dockerImage":"x","name":null,"healthCheck":null,"processCommand":"vllm serve","bogus":0})"),
         "ok"},
    };
    for (const auto& [input, expected] : cases_text) {
        EXPECT_EQ(testing::outcome_of<LaunchRecipePayload>(input), expected) << input;
    }
}

// Actions are stricter than the recipe around them: an unknown key such as "device" fails the read
// instead of being skipped. The "type" tag selects the action and is found wherever it stands in
// the object, even last.
TEST(LaunchRecipe, EngineActions) {
    // The value and the runtimes accept a name, a map with one key, or a variant index. There is
    // one value, so just index 0 passes and 1 is refused; there are two runtimes, so 0 and 1 pass
    // while 2 and -1 do not. A boolean is none of these forms. None of the three members has a
    // default, and when several are absent the first in the order value, engine_families, runtimes
    // is named.
    const Case cases[] = {
        {R"({"type":"cuda_device_order","value":"pci_bus_id","engine_families":["*"],"runtimes":["docker","process"]})",
         "ok"},
        {R"({"engine_families":["*"],"runtimes":[],"value":{"pci_bus_id":null},"type":"cuda_device_order"})", "ok"},
        {R"({"type":"cuda_device_order","value":"pci_bus_id","engine_families":["*"],"runtimes":[],"device":0})",
         "unknown field `device`, expected one of `value`, `engine_families`, `runtimes`"},
        {R"({"value":"pci_bus_id","engine_families":["*"],"runtimes":[]})", "missing field `type`"},
        {R"({"type":"pci_bus_id","value":"pci_bus_id","engine_families":["*"],"runtimes":[]})",
         "unknown variant `pci_bus_id`, expected `cuda_device_order`"},
        {R"({"type":"cuda_device_order","value":"pci_bus_id","engine_families":["*"],"runtimes":["containerd"]})",
         "unknown variant `containerd`, expected `docker` or `process`"},
        {R"({"type":"cuda_device_order","value":"pci_bus_id","engine_families":["*"],"runtimes":[1]})", "ok"},
        {R"({"type":"cuda_device_order","value":0,"engine_families":["*"],"runtimes":[0]})", "ok"},
        {R"({"type":"cuda_device_order","value":1,"engine_families":["*"],"runtimes":[]})",
         "invalid value: integer `1`, expected variant index 0 <= i < 1"},
        {R"({"type":"cuda_device_order","value":"pci_bus_id","engine_families":["*"],"runtimes":[2]})",
         "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        {R"({"type":"cuda_device_order","value":"pci_bus_id","engine_families":["*"],"runtimes":[-1]})",
         "invalid value: integer `-1`, expected variant index 0 <= i < 2"},
        {R"({"type":"cuda_device_order","value":true,"engine_families":["*"],"runtimes":[]})",
         "invalid type: boolean `true`, expected string or map"},
        {R"({"type":"cuda_device_order","value":"pci_bus_id","runtimes":[]})", "missing field `engine_families`"},
        {R"({"type":"cuda_device_order"})", "missing field `value`"},
        {R"({"type":"cuda_device_order","value":"pci_bus_id","engine_families":["*"]})", "missing field `runtimes`"},
        {R"(["cuda_device_order","pci_bus_id",["vllm"],["process"]])", "ok"},
        {R"(["cuda_device_order","pci_bus_id",["vllm"]])",
         "invalid length 2, expected struct variant EnginePolicyAction::CudaDeviceOrder with 3 elements"},
    };
    // In the array form the tag comes first and is not counted: an array of three elements that
    // lacks the runtimes is reported as length 2 out of 3.
    expect_outcomes<EnginePolicyAction>(cases);
}

TEST(LaunchRecipe, ReadsRecipeParamsInOrderAndTheFullRecord) {
    // Sets every optional part at once and mixes forms, with the engine action given as an array
    // inside an object. This is a raw string, so \n and \" reach the reader as JSON escapes and
    // are decoded there; healthCheck thus arrives as JSON text inside a string. The repeated
    // "zeta" is allowed because parameter names are free, unlike the fields of the recipe itself.
    const auto payload = read_ok<LaunchRecipePayload>(R"({
        "name": "qwen", "gpuIds": [3, -1],
        "engine": {"name": "vllm", "dockerImage": "img:1", "argsMap": "{}", "processCommand": "serve",
                   "healthCheck": "{\"path\":\"/health\"}",
                   "failurePatterns": [{"id": "oom-1", "failure_class": "oom", "pattern": "CUDA out of memory"}],
                   "source": {"host": "10.0.0.5", "port": 5000, "grant": "g", "servingNodeId": "node-5"}},
        "model": {"hfRepo": "Qwen/Qwen2.5-7B", "source": "hub", "downloadable": false,
                  "revision": "0123456789abcdef0123456789abcdef01234567", "ggufFile": "q4.gguf",
                  "manifest": {"version": 1, "files": [], "total_size": 0, "root_sha256": "e3"}},
        "recipeParams": {"zeta": 1, "alpha": {"x": [1]}, "zeta": 2},
        "fixedArgs": "--a 1\n# comment",
        "engineActions": [["cuda_device_order", "pci_bus_id", ["*"], ["docker"]]],
        "vram": {"physical_per_gpu_gb": 80, "reserved_per_gpu_gb": 6.5},
        "hfToken": "hf_x",
        "sourcePlan": {"files": []}})");
    EXPECT_EQ(payload.gpu_ids, (std::vector<std::int64_t>{3, -1}));
    // A repeated parameter keeps its first place and its later value.
    EXPECT_EQ(json::dump(payload.recipe_params), R"({"zeta":2,"alpha":{"x":[1]}})");
    // The sizes and optionals are asserted, not merely expected, before they are indexed or
    // dereferenced, so a wrong read ends the test instead of reaching into an empty container.
    ASSERT_EQ(payload.engine.failure_patterns.size(), 1u);
    EXPECT_EQ(payload.engine.failure_patterns[0].failure_class, FailureClass::Oom);
    ASSERT_TRUE(payload.engine.source.has_value());
    EXPECT_EQ(payload.engine.source->port, 5000);
    EXPECT_EQ(payload.engine.source->serving_node_id, "node-5");
    ASSERT_TRUE(payload.model.manifest.has_value());
    EXPECT_EQ(payload.model.manifest->root_sha256, "e3");
    EXPECT_EQ(payload.model.gguf_file, "q4.gguf");
    ASSERT_EQ(payload.engine_actions.size(), 1u);
    // std::get throws if the variant holds another alternative, so this line also checks which
    // kind of action was read.
    const auto& order = std::get<EnginePolicyAction::CudaDeviceOrder>(payload.engine_actions[0].action);
    EXPECT_EQ(order.runtimes, std::vector<EngineRuntime>{EngineRuntime::Docker});
    ASSERT_TRUE(payload.vram.has_value());
    EXPECT_DOUBLE_EQ(payload.vram->reserved_per_gpu_gb, 6.5);
    EXPECT_TRUE(payload.source_plan.has_value());
}

TEST(LaunchRecipe, WritesPatternsAndActionsThatReadBack) {
    const FailurePattern pattern{"p1", FailureClass::NoProgress, "stalled"};
    EXPECT_EQ(json::dump(json::write(pattern)), R"({"id":"p1","failure_class":"no_progress","pattern":"stalled"})");
    // The read result is compared with the pattern itself, so a failed read and a changed field
    // both fail this one check.
    EXPECT_EQ(json::read<FailurePattern>(json::write(pattern)), pattern);

    // Both lists are given in an order that sorting would change, process before docker and "vllm"
    // before "*". The expected text has them as given, with the tag written first and the members
    // beside it, not nested under it.
    const EnginePolicyAction action{EnginePolicyAction::CudaDeviceOrder{
        CudaDeviceOrderValue::PciBusId, {"vllm", "*"}, {EngineRuntime::Process, EngineRuntime::Docker}}};
    EXPECT_EQ(json::dump(json::write(action)),
              R"({"type":"cuda_device_order","value":"pci_bus_id","engine_families":["vllm","*"],)"
              R"("runtimes":["process","docker"]})");
    EXPECT_EQ(json::read<EnginePolicyAction>(json::write(action)), action);

    // Every failure class writes its own name and reads back.
    for (const auto& entry : json::Codec<FailureClass>::entries) {
        const FailurePattern each{"id", entry.value, "x"};
        // Compares the written text with the name in the table, since a round trip alone would
        // still pass if two names were swapped in both directions.
        EXPECT_EQ(json::write(each)["failure_class"], entry.name);
        EXPECT_EQ(json::read<FailurePattern>(json::write(each)), each);
    }
}

}  // namespace
}  // namespace tamber_worker::protocol
