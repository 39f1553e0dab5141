/*
 * Feeds small JSON argument maps to parse_args_map and checks only whether each one can be read at
 * all. The helper wraps each text in a launch engine with one fixed image, so the outcome varies
 * with the mapping alone.
 */
#include <gtest/gtest.h>

#include "engine/args_map.hpp"

namespace tamber_worker::engine {
namespace {

std::optional<ArgsMap> read_args_map(std::string text) {
    protocol::LaunchEngine engine;
    engine.docker_image = "vllm/vllm-openai:v0.8.5";
    engine.args_map = std::move(text);
    return parse_args_map(engine);
}

TEST(ArgsMapMappings, ARepeatedKeyInsideAMappingIsAFaultWhateverItsSource) {
    const struct {
        // An unknown source leaves the map readable. A repeated key, a missing flag or a numeric
        // negative_flag does not, even when it stands beside such a source.
        std::string text;
        bool readable;
    } cases[] = {
        {R"({"a": {"flag": "--a", "source": "fixed", "comment": "ignored"}})", true},
        {R"({"a": {"flag": "--a", "source": "someday.source", "comment": "ignored"}})", true},
        {R"({"a": ["--a", "someday.source", null, "--no-a"]})", true},
        {R"({"a": {"flag": "--a", "flag": "--b", "source": "fixed"}})", false},
        {R"({"a": {"flag": "--a", "source": "someday.source", "source": "fixed"}})", false},
        {R"({"a": {"flag": "--a", "source": "someday.source", "value": 1, "value": 2}})", false},
        {R"({"a": {"flag": "--a", "source": "someday.source", "negative_flag": 5}})", false},
        {R"({"a": {"source": "someday.source"}})", false},
    };
    for (const auto& c : cases) EXPECT_EQ(read_args_map(c.text).has_value(), c.readable) << c.text;
}

}  // namespace
}  // namespace tamber_worker::engine
