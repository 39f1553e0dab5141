/*
 * Pins how an engine's metrics text becomes numbers, following the path of the data. One line is
 * parsed into a sample or nothing; a whole text is searched for one metric and gives a value, an
 * absent or an ambiguous result; that lookup then becomes an integer count or nothing. The inputs
 * are literals and no state is shared between tests. The last test ties each engine profile to the
 * metric names such a lookup would use.
 */
#include "engine/metrics_text.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace tamber_worker::engine {
namespace {

// Labels and a trailing timestamp are accepted but dropped from the sample. Values must be finite
// doubles read to their end: 1e400 exceeds the largest double (about 1.8e308), and 1x leaves a
// letter over.
TEST(MetricLine, ReadsOneSampleOrNone) {
    const struct {
        const char* line;
        std::optional<MetricSample> expected;
    } cases[] = {
        {"vllm:num_requests_running 3", MetricSample{"vllm:num_requests_running", 3}},
        {"  x_1 2.5 1712345678000  ", MetricSample{"x_1", 2.5}},
        {"m{model=\"a\",gpu=\"0\"} 0.25", MetricSample{"m", 0.25}},
        // A "}" inside a quoted label value does not close the block, nor
        // does an escaped quote end the value.
        {"m{path=\"/a}b\"} 7", MetricSample{"m", 7}},
        {"m{v=\"say \\\"}\\\" x\"} 8", MetricSample{"m", 8}},
        {"m +4", MetricSample{"m", 4}},
        {"m 1e3", MetricSample{"m", 1000}},
        {"m\t-2", MetricSample{"m", -2}},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"# HELP m Requests running.", std::nullopt},
        {"# TYPE m gauge", std::nullopt},
        {"m", std::nullopt},
        {"m{a=\"}", std::nullopt},
        {"m{a=\"b\"", std::nullopt},
        {"m NaN", std::nullopt},
        {"m +Inf", std::nullopt},
        {"m -Inf", std::nullopt},
        {"m 1e400", std::nullopt},
        {"m abc", std::nullopt},
        {"m 1x", std::nullopt},
        // A blank before the label block makes the block the value word.
        {"m {a=\"b\"} 1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_metric_line(c.line), c.expected) << c.line;
}

// The greatest of the three series, 0.75, sits in the middle, so an implementation that took the
// first (0.25) or the last (0.5) would fail.
constexpr std::string_view kPerGpuText = R"(# HELP vllm:gpu_cache_usage_perc GPU KV-cache usage.
# TYPE vllm:gpu_cache_usage_perc gauge
vllm:gpu_cache_usage_perc{engine="0",model_name="m"} 0.25

vllm:gpu_cache_usage_perc{engine="1",model_name="m"} 0.75
vllm:gpu_cache_usage_perc{engine="2",model_name="m"} 0.5
vllm:gpu_cache_usage_perc_total 9
vllm:num_requests_running{model_name="m"} 3.0
vllm:num_requests_waiting{model_name="m"} NaN
vllm:num_requests_waiting{model_name="m"} 2
)";

TEST(MetricValue, SeveralSeriesGiveTheGreatestUnlessOneIsRequired) {
    EXPECT_EQ(metric_value(kPerGpuText, "vllm:gpu_cache_usage_perc", false), MetricLookup::of(0.75));
    // With the flag set, more than one series is refused instead of reduced to one.
    EXPECT_EQ(metric_value(kPerGpuText, "vllm:gpu_cache_usage_perc", true), MetricLookup::ambiguous());
    // Names match whole, so a longer name sharing the prefix is another metric.
    EXPECT_EQ(metric_value(kPerGpuText, "vllm:gpu_cache_usage_perc_total", true), MetricLookup::of(9));
    EXPECT_EQ(metric_value(kPerGpuText, "vllm:num_requests_running", true), MetricLookup::of(3));
    // A line whose value does not read is no sample at all.
    EXPECT_EQ(metric_value(kPerGpuText, "vllm:num_requests_waiting", true), MetricLookup::of(2));
    // The match is whole in this direction too: a mere prefix of a present name finds nothing.
    EXPECT_EQ(metric_value(kPerGpuText, "vllm:gpu_cache_usage", false), MetricLookup::absent());
    EXPECT_EQ(metric_value("", "m", false), MetricLookup::absent());
    // With CRLF line ends the carriage return must not spoil the value, or both samples would be
    // lost.
    EXPECT_EQ(metric_value("m 1\r\nm 5\r\n", "m", false), MetricLookup::of(5));
}

// The limit is 2^53 - 1 = 9007199254740991. 2^53 is refused although a double holds it, because
// 2^53 + 1 rounds to the same double and the two could not be told apart.
TEST(ExactCount, OnlyWholeNonNegativeValuesThatADoubleHoldsExactly) {
    const struct {
        MetricLookup lookup;
        std::optional<std::uint64_t> expected;
    } cases[] = {
        {MetricLookup::of(3.0), 3},
        {MetricLookup::of(0.0), 0},
        {MetricLookup::of(-0.0), 0},
        {MetricLookup::of(9007199254740991.0), 9007199254740991u},
        {MetricLookup::of(9007199254740992.0), std::nullopt},
        {MetricLookup::of(3.5), std::nullopt},
        {MetricLookup::of(-1), std::nullopt},
        {MetricLookup::of(1e300), std::nullopt},
        {MetricLookup::absent(), std::nullopt},
        {MetricLookup::ambiguous(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(exact_count(c.lookup), c.expected) << c.lookup.value;
}

TEST(EngineMetricNames, EachProfileNamesItsEnginesMetrics) {
    EXPECT_EQ(engine_metric_names(EngineMetricsProfile::VllmV0_26_0),
              (EngineMetricNames{"vllm:kv_cache_usage_perc", "vllm:num_requests_running", "vllm:num_requests_waiting"}));
    // This profile uses another name for cache usage than the one above, so profiles cannot be
    // swapped.
    EXPECT_EQ(engine_metric_names(EngineMetricsProfile::VllmV0_8_5).kv_cache_usage, "vllm:gpu_cache_usage_perc");
    for (const auto profile : {EngineMetricsProfile::SglangV0_5_17Cu129, EngineMetricsProfile::SglangV0_4_5Cu124}) {
        EXPECT_EQ(engine_metric_names(profile),
                  (EngineMetricNames{"sglang:token_usage", "sglang:num_running_reqs", "sglang:num_queue_reqs"}));
    }
}

}  // namespace
}  // namespace tamber_worker::engine
