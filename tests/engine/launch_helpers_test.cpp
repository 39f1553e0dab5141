/*
 * Checks the small steps between a recipe and an engine's command line. Some refuse bad input
 * before a launch: failure patterns, the baked engine image, the models folder. Others turn recipe
 * values into arguments, environment entries and GPU indices, or read recipe records from JSON.
 * The pattern checks are tied to classify_engine_failure, since a pattern accepted here must also
 * be usable there.
 */
#include "engine/launch_helpers.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/config_fixtures.hpp"

namespace tamber_worker::engine {
namespace {

using protocol::FailureClass;
using protocol::FailurePattern;

// The defaults give a valid entry, so a test spells out only the part it wants to be wrong.
FailurePattern pattern(std::string id, std::string regex = "out of memory") {
    return FailurePattern{.id = std::move(id), .failure_class = FailureClass::Oom, .pattern = std::move(regex)};
}

// An empty text stands for success, so cases that pass and cases that fail can share one table.
std::string validation_error(const std::vector<FailurePattern>& patterns) {
    const auto result = validate_failure_patterns(patterns);
    return result ? "" : result.error();
}

TEST(FailurePatterns, CountIsCheckedBeforeAnyPatternIsLookedAt) {
    std::vector<FailurePattern> patterns;
    for (int i = 0; i < 32; ++i) patterns.push_back(pattern("p" + std::to_string(i)));
    EXPECT_EQ(validation_error(patterns), "");
    // The 33rd is not even a valid entry: the count fails first.
    patterns.push_back(pattern("BAD", ""));
    EXPECT_EQ(validation_error(patterns), "failurePatterns exceeds 32 entries");
}

TEST(FailurePatterns, IdsAndLengths) {
    const struct {
        std::string id;
        std::string regex;
        std::string expected;
    } cases[] = {
        {"a1.b_c-d", "x", ""},
        {"9lives", "x", ""},
        {std::string(64, 'a'), "x", ""},
        {std::string(65, 'a'), "x", "failurePatterns[0] has an invalid id"},
        {"-start", "x", "failurePatterns[0] has an invalid id"},
        {".start", "x", "failurePatterns[0] has an invalid id"},
        {"Upper", "x", "failurePatterns[0] has an invalid id"},
        {"", "x", "failurePatterns[0] has an invalid id"},
        {"with space", "x", "failurePatterns[0] has an invalid id"},
        {"ok", "", "failurePatterns[0] has an invalid length"},
        {"ok", std::string(512, 'a'), ""},
        {"ok", std::string(513, 'a'), "failurePatterns[0] has an invalid length"},
    };
    // Each case is a list of one, hence the index 0 in the messages. Both limits are inclusive: 64
    // characters for an id and 512 for a pattern.
    for (const auto& c : cases) EXPECT_EQ(validation_error({pattern(c.id, c.regex)}), c.expected) << c.id;
}

TEST(FailurePatterns, TheSecondOfTwoEqualIdsIsReported) {
    // The index is that of the later entry, the one that repeats an id already seen.
    EXPECT_EQ(validation_error({pattern("a"), pattern("b"), pattern("a")}), "failurePatterns[2] duplicates id a");
}

TEST(FailurePatterns, PatternsMustCompileWithinTheMemoryLimit) {
    // The valid first entry shows that the index in the message follows the position in the list.
    const auto unbalanced = validation_error({pattern("ok"), pattern("broken", "(unclosed")});
    EXPECT_TRUE(unbalanced.starts_with("failurePatterns[1] is invalid: ")) << unbalanced;
    EXPECT_NE(unbalanced.find("missing )"), std::string::npos) << unbalanced;
    // Small text, huge program: refused by the 1 MiB budget instead of eating memory.
    const auto huge = validation_error({pattern("huge", "((a{100}){100}){100}")});
    // Nested repeats multiply: 100 * 100 * 100 asks for a million copies of "a" from about twenty
    // characters of text.
    EXPECT_TRUE(huge.starts_with("failurePatterns[0] is invalid: ")) << huge;
}

TEST(FailurePatterns, ThePatternIsCheckedWithoutCaseAsTheClassifierCompilesIt) {
    // Without case "k" also stands for the Kelvin sign (three bytes in UTF-8),
    // which makes this program several times larger: it fits the budget only
    // when compiled with case. The classifier would skip it silently.
    std::string folds_too_large;
    for (int i = 0; i < 32; ++i) folds_too_large += "k{1000}";
    // 32 pieces of 7 bytes are 224 bytes, well below the length limit, so the refusal further down
    // can only be about the compiled size.
    ASSERT_LE(folds_too_large.size(), kMaxFailurePatternBytes);
    // Exactly the 32 * 1000 letters the pattern asks for. If it compiled it would match, so an
    // empty result means that it was skipped.
    const std::string subject(32000, 'k');
    EXPECT_EQ(classify_engine_failure(std::vector{pattern("kelvin", folds_too_large)}, subject), std::nullopt);

    const auto refused = validation_error({pattern("kelvin", folds_too_large)});
    EXPECT_TRUE(refused.starts_with("failurePatterns[0] is invalid: ")) << refused;
    // A pattern the classifier can use still passes.
    EXPECT_EQ(validation_error({pattern("oom", "CUDA out of memory")}), "");
}

TEST(BakedEngineImage, VariableMustBeSetAndMatchExactly) {
    const std::string missing = "TMBR_ENGINE_IMAGE_DIGEST is required for process runtime";
    testing::ScopedEnv env;
    env.unset("TMBR_ENGINE_IMAGE_DIGEST");
    EXPECT_EQ(check_baked_engine_image("engine:1").error(), missing);
    env.set("TMBR_ENGINE_IMAGE_DIGEST", "  \t ");
    // The requested image is the same blank text, yet the answer is not a match: a variable with
    // only white space counts as not set.
    EXPECT_EQ(check_baked_engine_image("  \t ").error(), missing);
    env.set("TMBR_ENGINE_IMAGE_DIGEST", "engine:1 ");
    // Nothing is trimmed in the comparison. The space after "engine:1" is part of the baked name
    // and shows up in the message before the comma.
    EXPECT_EQ(check_baked_engine_image("engine:1").error(), "engine mismatch: baked=engine:1 , requested=engine:1");
    EXPECT_TRUE(check_baked_engine_image("engine:1 "));
    env.set("TMBR_ENGINE_IMAGE_DIGEST", "\xff\xfe");
    // Bytes that are not valid UTF-8 are treated like a missing variable, even when the request
    // holds the same bytes.
    EXPECT_EQ(check_baked_engine_image("\xff\xfe").error(), missing);
}

// Strings lose their quotes, and arrays are joined with commas at every depth without brackets, so
// an empty array gives an empty text. An object has no useful text form and becomes "[object
// Object]". Numbers keep their kind: "2.0" does not turn into "2", and the largest unsigned 64-bit
// integer keeps all its digits.
TEST(JsonArgText, RendersEveryKindOfValue) {
    const struct {
        const char* json;
        const char* expected;
    } cases[] = {
        {"null", "null"},
        {"true", "true"},
        {"false", "false"},
        {"42", "42"},
        {"-7", "-7"},
        {"18446744073709551615", "18446744073709551615"},
        {"0.5", "0.5"},
        {"2.0", "2.0"},
        {"0.1", "0.1"},
        {"1e300", "1e300"},
        {"\"text with spaces\"", "text with spaces"},
        {"[1, \"a\", [true]]", "1,a,true"},
        {"[]", ""},
        {"{\"k\": 1}", "[object Object]"},
        {"[{}, null]", "[object Object],null"},
    };
    for (const auto& c : cases) {
        const auto value = json::parse(c.json);
        ASSERT_TRUE(value) << c.json;
        EXPECT_EQ(json_arg_text(*value), c.expected) << c.json;
    }
}

TEST(ScaledFraction, AcceptsOnlyFractionsUpToOne) {
    const struct {
        double factor;
        const char* text;
        std::optional<std::string> expected;
    } cases[] = {
        {80, "0.9", "72"},
        {80, "1", "80"},
        {1, "0.12345", "0.123"},
        {1, "0.0005", "0.001"},
        {3, "0.5", "1.5"},
        {80, "1.5", std::nullopt},
        {80, "0", std::nullopt},
        {80, "-0.5", std::nullopt},
        {80, "word", std::nullopt},
        {80, "nan", std::nullopt},
        {80, "inf", std::nullopt},
        {80, "", std::nullopt},
        {80, " 0.5", std::nullopt},
        {80, "0.5x", std::nullopt},
    };
    // The range applies to the fraction, not to the product: 3 * 0.5 gives 1.5, while 1.5 itself
    // is refused. Zero is excluded and one is included. The product is rounded to three decimals,
    // so 0.0005 becomes 0.001, and zeros at the end are left off, so 80 * 0.9 reads "72". The
    // whole text must be the number, without spaces or other characters around it.
    for (const auto& c : cases) EXPECT_EQ(scaled_fraction_text(c.factor, c.text), c.expected) << c.text;
}

TEST(CudaDeviceOrder, ReplacesAnyEarlierOrder) {
    std::vector<std::string> env{"CUDA_DEVICE_ORDER=FASTEST_FIRST", "A=1", "CUDA_DEVICE_ORDERX=2",
                                 "CUDA_DEVICE_ORDER="};
    apply_cuda_device_order(env);
    // Both earlier entries go, including the one with an empty value, and a single new one is
    // added at the end. CUDA_DEVICE_ORDERX only shares the beginning of the name and stays.
    EXPECT_EQ(env, (std::vector<std::string>{"A=1", "CUDA_DEVICE_ORDERX=2", "CUDA_DEVICE_ORDER=PCI_BUS_ID"}));
    // Without the equals sign the text does not set the variable, so it is not treated as an entry
    // for it.
    EXPECT_TRUE(is_not_cuda_device_order_entry("CUDA_DEVICE_ORDER"));
}

TEST(GpuIndexValues, SkipsIdsThatAreNoGpuIndex) {
    const std::vector<std::int64_t> ids{3, -1, 4294967295, 4294967296, 0, 3};
    // 4294967295 is the largest value 32 bits can hold and is kept; the next one and -1 are
    // skipped, not wrapped around. Order and duplicates stay as given.
    EXPECT_EQ(gpu_index_values(ids), (std::vector<std::uint32_t>{3, 4294967295u, 0, 3}));
}

TEST(JsonMemberNonNull, AbsentAndNullAreNothing) {
    const auto object = *json::parse(R"({"a": 1, "b": null})");
    ASSERT_NE(json_member_non_null(object, "a"), nullptr);
    // The result points at the member's value, and a null pointer means there is nothing to use. A
    // JSON null therefore reads the same as a missing key.
    EXPECT_EQ(*json_member_non_null(object, "a"), 1);
    EXPECT_EQ(json_member_non_null(object, "b"), nullptr);
    EXPECT_EQ(json_member_non_null(object, "c"), nullptr);
    // Asking a value that is not an object is allowed and also finds nothing.
    EXPECT_EQ(json_member_non_null(json::Value::array(), "a"), nullptr);
}

TEST(RecipeRecords, ArgumentMapAndHealthCheckRead) {
    // Keys the record does not know, such as "extra", are ignored, and a missing "value" stays
    // empty.
    const auto mapping = json::read_text<ArgMapping>(
        R"({"flag": "--port", "source": "runtime.port", "extra": 1})");
    ASSERT_TRUE(mapping) << mapping.error().text();
    EXPECT_EQ(mapping->source, ArgSource::RuntimePort);
    EXPECT_FALSE(mapping->value);

    // The source may also be written as an object whose single key is the name, with null as its
    // value. It reads the same as the plain string.
    const auto map_form = json::read_text<ArgMapping>(
        R"({"flag": "--x", "source": {"recipe.params": null}, "value": [1], "negative_flag": "--no-x"})");
    ASSERT_TRUE(map_form) << map_form.error().text();
    EXPECT_EQ(map_form->source, ArgSource::RecipeParams);
    EXPECT_EQ(map_form->value, json::Value::array({1}));
    EXPECT_EQ(map_form->negative_flag, "--no-x");

    // A source name outside the known set fails the read instead of being passed on.
    const auto unknown = json::read_text<ArgMapping>(R"({"flag": "--x", "source": "model.name"})");
    ASSERT_FALSE(unknown);
    EXPECT_NE(unknown.error().text().find("unknown variant"), std::string::npos) << unknown.error().text();
    // A mapping that gives only its source is refused.
    EXPECT_FALSE(json::read_text<ArgMapping>(R"({"source": "fixed"})"));

    const auto health = json::read_text<HealthCheckConfig>(R"({"port_source": "runtime.port", "path": "/ready"})");
    ASSERT_TRUE(health) << health.error().text();
    EXPECT_EQ(health->path, "/ready");
    EXPECT_FALSE(health->port);
    // The path alone is not enough for a health check, whereas the port above could be left out.
    EXPECT_FALSE(json::read_text<HealthCheckConfig>(R"({"path": "/ready"})"));
}

TEST(ModelsFolder, MustExistAndHaveUsableSpace) {
    testing::TempDir scratch;
    EXPECT_TRUE(check_models_folder(scratch.path()));

    const auto missing = scratch / "absent";
    const auto error = check_models_folder(missing);
    ASSERT_FALSE(error);
    // The error can hold more than one type, so the test first makes sure it is a command error
    // before reading its kind and text.
    const auto* command = std::get_if<router::CommandError>(&error.error());
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->kind(), router::CommandError::Kind::Message);
    EXPECT_EQ(command->text(), "Models cache \"" + missing.string() +
                                   "\" does not exist. Configure a cache folder on the controller.");

    // A file is no folder to list.
    const auto file = scratch / "file";
    { std::ofstream(file) << "x"; }
    // The path exists, so this gets past the check for a missing folder and fails when it is to be
    // listed, with a message of its own.
    const auto not_folder = check_models_folder(file);
    ASSERT_FALSE(not_folder);
    EXPECT_EQ(std::get<router::CommandError>(not_folder.error()).text(),
              "Models cache \"" + file.string() + "\" is not readable by the worker.");
}

}  // namespace
}  // namespace tamber_worker::engine
