/*
 * Turns logging calls into single lines on stderr. Set-up builds one destination from the
 * environment (filter, output form, sink) and publishes it through an atomic pointer; later calls
 * load that pointer, test the level and target against the filter, render the event as text or
 * JSON and hand the finished line to the sink. Until a destination is published, events are
 * dropped. Filter parsing sorts the directives so that matching can stop at the first hit, and the
 * two have to be changed together.
 */
#include "util/log.hpp"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <unistd.h>

#include "util/utf8.hpp"

namespace tamber_worker::log {

namespace {

// Filled in completely before it is published and not changed afterwards, so logging threads read
// it without a lock.
struct Destination {
    Filter filter;
    bool json = false;
    bool colour = false;
    std::shared_ptr<spdlog::sinks::sink> sink;
};

// Goes from null to a destination once and is not reset or freed, so a pointer loaded here stays
// valid for the rest of the process. The acquire loads pair with the exchange in `init_logging`,
// which makes the fields visible along with the pointer.
std::atomic<Destination*> installed{nullptr};

std::string_view level_upper(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    // Reached only by a value outside the enumerators. Leaving out a `default` label lets the
    // compiler warn when a new level lacks a case.
    return "INFO";
}

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Error: return "\x1b[31m";
        case Level::Warn: return "\x1b[33m";
        case Level::Info: return "\x1b[32m";
        case Level::Debug: return "\x1b[34m";
        case Level::Trace: return "\x1b[35m";
    }
    return "";
}

std::optional<Level> parse_level(std::string_view word) {
    std::string lower;
    for (char c : word) {
        // The cast matters: `std::tolower` is undefined for a negative `char`, which a non-ASCII
        // byte may be.
        lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    if (lower == "error") return Level::Error;
    if (lower == "warn") return Level::Warn;
    if (lower == "info") return Level::Info;
    if (lower == "debug") return Level::Debug;
    if (lower == "trace") return Level::Trace;
    return std::nullopt;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// An empty name fails, so a directive such as "=debug" makes the whole filter unparseable.
bool is_target_name(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':')) return false;
    }
    return true;
}

std::string utc_timestamp() {
    const auto now = std::chrono::system_clock::now();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    // Seconds and fraction come from the same count, so they can't disagree: 1500250 microseconds
    // give second 1 and the fraction 500250.
    const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    std::tm parts{};
    // Fills the caller's `parts`, unlike `gmtime`, whose shared buffer other threads could
    // overwrite.
    gmtime_r(&seconds, &parts);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", parts.tm_year + 1900, parts.tm_mon + 1,
                       parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, micros % 1000000);
}

// The most of one text (message or field) an event carries: a field may hold
// what a peer sent, which must neither flood the log nor forge lines in it.
constexpr std::size_t kLogTextLimit = 4096;

// A field value in the text form: strings bare (control characters escaped),
// everything else as JSON.
std::string text_value(const nlohmann::ordered_json& value) {
    if (value.is_string()) {
        return util::printable_excerpt(value.get_ref<const std::string&>(), kLogTextLimit);
    }
    // With `replace`, invalid UTF-8 becomes a replacement character; the default handler would
    // throw out of the logging call.
    return util::printable_excerpt(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                                   kLogTextLimit);
}

// A field value in the JSON form: long strings cut (JSON escapes the rest).
nlohmann::ordered_json json_value(const nlohmann::ordered_json& value) {
    // The limit counts bytes, and a string of exactly 4096 is still kept as it is.
    if (value.is_string() && value.get_ref<const std::string&>().size() > kLogTextLimit) {
        return util::printable_excerpt(value.get_ref<const std::string&>(), kLogTextLimit);
    }
    return value;
}

std::string render(const Destination& destination, Level level, std::string_view target, std::string_view message,
                   const nlohmann::ordered_json& fields) {
    if (destination.json) {
        nlohmann::ordered_json event = nlohmann::ordered_json::object();
        event["timestamp"] = utc_timestamp();
        event["level"] = level_upper(level);
        nlohmann::ordered_json all = nlohmann::ordered_json::object();
        // Wrapping the message as a JSON string puts it under the same length limit as the fields.
        all["message"] = json_value(std::string(message));
        for (const auto& [key, value] : fields.items()) {
            all[key] = json_value(value);
        }
        event["fields"] = std::move(all);
        event["target"] = target;
        return event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
    std::string line = utc_timestamp();
    line.push_back(' ');
    if (destination.colour) {
        line += level_colour(level);
    }
    // Pads to the longest level name, so INFO becomes " INFO" and targets line up. The colour
    // codes are added outside the padding because they would count towards the width.
    line += fmt::format("{:>5}", level_upper(level));
    if (destination.colour) {
        line += "\x1b[0m";
    }
    line += fmt::format(" {}: {}", target, util::printable_excerpt(message, kLogTextLimit));
    for (const auto& [key, value] : fields.items()) {
        line += fmt::format(" {}={}", key, text_value(value));
    }
    return line;
}

// Common end of the `write` functions. Passing `filtered` as false skips only the filter; an event
// without a destination is still dropped.
void emit(Level level, std::string_view target, std::string_view message, const nlohmann::ordered_json& fields,
          bool filtered = true) {
    Destination* destination = installed.load(std::memory_order_acquire);
    if (destination == nullptr || (filtered && !destination->filter.allows(level, target))) {
        return;
    }
    const std::string line = render(*destination, level, target, message, fields);
    // The record goes straight to the sink with no spdlog logger between, and the "%v" pattern
    // prints just the payload. The fixed `info` here therefore neither filters nor shows; the real
    // level is already in `line`.
    spdlog::details::log_msg record(spdlog::string_view_t(target.data(), target.size()), spdlog::level::info,
                                    spdlog::string_view_t(line.data(), line.size()));
    destination->sink->log(record);
    // Flushing per event gets the line out even if the process ends right afterwards.
    destination->sink->flush();
}

}  // namespace

// The first match decides, which relies on `directives` being sorted longest prefix first. A
// prefix matches whole path segments: "a::b" covers "a::b" and "a::b::c" but not "a::bc".
bool Filter::allows(Level level, std::string_view target) const {
    for (const auto& [prefix, directive_level] : directives) {
        const bool matches = target == prefix ||
                             (target.size() > prefix.size() && target.starts_with(prefix) &&
                              target.substr(prefix.size()).starts_with("::"));
        if (matches) {
            // Lower numbers are more severe, so a Debug (4) directive lets Info (3) through and
            // stops Trace (5). A matching "off" ends the search here instead of falling back to
            // the default.
            return directive_level.has_value() && level <= *directive_level;
        }
    }
    return !default_off && level <= default_level;
}

std::optional<Filter> parse_filter(std::string_view directives) {
    Filter filter;
    size_t start = 0;
    while (start <= directives.size()) {
        const size_t comma = directives.find(',', start);
        const std::string_view directive =
            trim(directives.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        // Moving past `size()` ends the loop after the last directive. For "info," the next start
        // is 5, equal to the size, which gives one more, empty directive that is skipped.
        start = comma == std::string_view::npos ? directives.size() + 1 : comma + 1;
        if (directive.empty()) {
            continue;
        }
        const size_t equals = directive.find('=');
        const std::string_view level_word = equals == std::string_view::npos ? directive : directive.substr(equals + 1);
        std::optional<Level> level = parse_level(level_word);
        const bool off = trim(level_word) == "off";
        if (!level && !off) {
            return std::nullopt;
        }
        if (equals == std::string_view::npos) {
            // A bare word sets the default for targets without a directive. The last one wins:
            // "off,debug" clears `default_off` again and leaves Debug.
            filter.default_off = off;
            if (level) filter.default_level = *level;
            continue;
        }
        const std::string_view target = trim(directive.substr(0, equals));
        if (!is_target_name(target)) {
            return std::nullopt;
        }
        filter.directives.emplace_back(std::string(target), off ? std::nullopt : level);
    }
    // Puts the most specific prefix first for `allows`. Stability keeps equal lengths in written
    // order, so of "a=info,a=debug" the first applies.
    std::stable_sort(filter.directives.begin(), filter.directives.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    return filter;
}

bool wants_json_format(const char* value) {
    // `std::getenv` gives null for an unset variable, and building a `string_view` from null is
    // undefined.
    if (value == nullptr) {
        return false;
    }
    const std::string_view trimmed = trim(value);
    if (trimmed.size() != 4) {
        return false;
    }
    std::string lower;
    for (char c : trimmed) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return lower == "json";
}

void init_logging() {
    auto destination = std::make_unique<Destination>();
    const char* directives = std::getenv("SPDLOG_LEVEL");
    if (directives != nullptr) {
        // A filter that doesn't parse is dropped whole, leaving the defaults of `Filter`: Info, no
        // directives.
        if (auto filter = parse_filter(directives)) {
            destination->filter = std::move(*filter);
        }
    }
    destination->json = wants_json_format(std::getenv("TMBR_LOG_FORMAT"));
    destination->colour = !destination->json && ::isatty(STDERR_FILENO) == 1;
    destination->sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    destination->sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
    Destination* expected = nullptr;
    // Only one caller can swap out the null. A later or concurrent one fails here, and its
    // `unique_ptr` frees the unused destination.
    if (installed.compare_exchange_strong(expected, destination.get(), std::memory_order_acq_rel)) {
        destination.release();  // installed for the rest of the process
    }
}

bool enabled(Level level, std::string_view target) {
    const Destination* destination = installed.load(std::memory_order_acquire);
    return destination != nullptr && destination->filter.allows(level, target);
}

void write(Level level, std::string_view target, std::string_view message, Fields fields) {
    // `emit` tests the filter as well; asking first saves building the JSON object for events that
    // would be discarded.
    if (!enabled(level, target)) {
        return;
    }
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const auto& [key, value] : fields) {
        object[std::string(key)] = value;
    }
    emit(level, target, message, object);
}

void write(Level level, std::string_view target, std::string_view message, const nlohmann::ordered_json& fields) {
    // Anything but an object, such as a null value, counts as no fields, since `render` expects
    // named entries.
    emit(level, target, message, fields.is_object() ? fields : nlohmann::ordered_json::object());
}

void write_unfiltered(Level level, std::string_view target, std::string_view message,
                      const nlohmann::ordered_json& fields) {
    emit(level, target, message, fields.is_object() ? fields : nlohmann::ordered_json::object(), false);
}

}  // namespace tamber_worker::log
