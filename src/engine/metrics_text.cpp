/*
 * Scans metrics text line by line, reads each line as a name, an optional label block and a
 * number, and reduces the samples of one metric to a single lookup result. Lines that do not parse
 * are skipped and do not fail the scan. The names to look for come from the engine's profile, and
 * a lookup can then be narrowed to a whole count.
 */
#include "engine/metrics_text.hpp"

#include <charconv>
#include <cmath>

#include "util/ascii.hpp"
#include "util/white_space.hpp"

namespace tamber_worker::engine {

namespace {

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
}

// What follows a label block's closing "}", or none when it never closes. A
// "}" inside a quoted label value does not close it; inside quotes a backslash
// makes the next character ordinary.
std::optional<std::string_view> after_label_block(std::string_view rest) {
    bool quoted = false;
    // Starts at 1 because the caller passes text whose first character is the opening "{".
    for (std::size_t i = 1; i < rest.size(); ++i) {
        const char c = rest[i];
        if (quoted) {
            if (c == '\\') {
                // Steps over the escaped character, so that \" does not end the quoted value.
                ++i;
            } else if (c == '"') {
                quoted = false;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == '}') {
            return rest.substr(i + 1);
        }
    }
    return std::nullopt;
}

std::optional<double> read_finite(std::string_view word) {
    // A leading "+" reads as the number it signs.
    if (word.starts_with('+') && word.size() > 1 && word[1] != '-' && word[1] != '+') word.remove_prefix(1);
    double value = 0;
    // std::from_chars takes no leading "+", which is why one is stripped above; "+-5" keeps its
    // sign pair and fails here.
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    // The whole word must be used up, so "12ab" is refused. "NaN" and "Inf" do parse, and the
    // finiteness test turns them away.
    if (error != std::errc() || end != word.data() + word.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace

EngineMetricNames engine_metric_names(EngineMetricsProfile profile) {
    switch (profile) {
    case EngineMetricsProfile::VllmV0_26_0:
        return {"vllm:kv_cache_usage_perc", "vllm:num_requests_running", "vllm:num_requests_waiting"};
    case EngineMetricsProfile::VllmV0_8_5:
        return {"vllm:gpu_cache_usage_perc", "vllm:num_requests_running", "vllm:num_requests_waiting"};
    case EngineMetricsProfile::SglangV0_5_17Cu129:
    case EngineMetricsProfile::SglangV0_4_5Cu124:
        return {"sglang:token_usage", "sglang:num_running_reqs", "sglang:num_queue_reqs"};
    }
    // Reached only by a value outside the enumerators; all the names are then empty.
    return {};
}

std::optional<MetricSample> parse_metric_line(std::string_view line) {
    line = util::trim_white_space(line);
    if (line.empty() || line.starts_with('#')) return std::nullopt;

    std::size_t name_end = 0;
    while (name_end < line.size() && is_name_char(line[name_end])) ++name_end;
    if (name_end == line.size()) return std::nullopt;
    const std::string_view name = line.substr(0, name_end);

    std::string_view value_part = line.substr(name_end);
    // The block must follow the name directly. After a space, the "{" would be read as the start
    // of the value and fail.
    if (value_part.starts_with('{')) {
        const std::optional<std::string_view> after = after_label_block(value_part);
        if (!after) return std::nullopt;
        value_part = *after;
    }
    value_part = util::trim_white_space(value_part);
    std::size_t word_end = 0;
    while (word_end < value_part.size() && !util::is_ascii_space(value_part[word_end])) ++word_end;
    // For `m{gpu="0"} 0.5 1700` the word is "0.5"; the rest is left unread.
    const std::optional<double> value = read_finite(value_part.substr(0, word_end));
    if (!value) return std::nullopt;
    // The name is a view into the caller's text and must not outlive it.
    return MetricSample{name, *value};
}

MetricLookup metric_value(std::string_view text, std::string_view name, bool single_series) {
    std::optional<double> found;
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        const std::string_view line = text.substr(0, newline);
        // A last line without a newline is still read, and the emptied text then ends the loop.
        text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);

        const std::optional<MetricSample> sample = parse_metric_line(line);
        if (!sample || sample->name != name) continue;
        if (!found) {
            found = sample->value;
            continue;
        }
        // A second series is ambiguous even when its value equals the first. Without this demand,
        // 0.2, 0.7 and 0.4 give 0.7.
        if (single_series) return MetricLookup::ambiguous();
        if (sample->value > *found) found = sample->value;
    }
    return found ? MetricLookup::of(*found) : MetricLookup::absent();
}

std::optional<std::uint64_t> exact_count(const MetricLookup& lookup) {
    constexpr double kLargestExactWhole = 9007199254740991.0;
    if (lookup.kind != MetricLookup::Kind::Value) return std::nullopt;
    const double value = lookup.value;
    // Written as a negation so that NaN fails too. The range must be checked before the cast
    // below, since converting a double that does not fit is undefined.
    if (!(value >= 0) || value > kLargestExactWhole || std::trunc(value) != value) return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

}  // namespace tamber_worker::engine
