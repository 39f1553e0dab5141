// Structured logging: an event is a level, a target (the module path of the
// source file), a message and named fields. `init_logging` chooses the output
// once per process: human text (coloured only on a terminal) or, with
// TMBR_LOG_FORMAT=json, one JSON object per line. Everything goes to stderr.
//
// Each source file that logs declares its target once, named after the file:
//     const log::Target health_logger{"tamber_worker::health"};
//     health_logger.warn("health endpoint bind failed", {{"addr", addr}, {"error", text}});
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace tamber_worker::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

using Field = std::pair<std::string_view, nlohmann::ordered_json>;
using Fields = std::initializer_list<Field>;

// Sets up the process-wide destination from SPDLOG_LEVEL (the filter, default
// "info") and TMBR_LOG_FORMAT. A second call keeps the first set-up.
void init_logging();

// Whether an event of this level and target would be written.
[[nodiscard]] bool enabled(Level level, std::string_view target);

// Writes one event (after the filter) to the installed destination. Before
// `init_logging`, events are discarded.
void write(Level level, std::string_view target, std::string_view message, Fields fields);
// Same, with fields built at run time.
void write(Level level, std::string_view target, std::string_view message, const nlohmann::ordered_json& fields);
// Same, whatever the filter: for the line a process ends with.
void write_unfiltered(Level level, std::string_view target, std::string_view message,
                      const nlohmann::ordered_json& fields);

class Target {
public:
    constexpr explicit Target(std::string_view name) : name_(name) {}

    [[nodiscard]] std::string_view name() const { return name_; }

    void error(std::string_view message, Fields fields = {}) const { write(Level::Error, name_, message, fields); }
    void warn(std::string_view message, Fields fields = {}) const { write(Level::Warn, name_, message, fields); }
    void info(std::string_view message, Fields fields = {}) const { write(Level::Info, name_, message, fields); }
    void debug(std::string_view message, Fields fields = {}) const { write(Level::Debug, name_, message, fields); }
    void trace(std::string_view message, Fields fields = {}) const { write(Level::Trace, name_, message, fields); }

private:
    std::string_view name_;
};

// Parses a level filter such as "info" or "warn,tamber_worker::health=debug".
// Returns nothing when any directive does not parse.
struct Filter {
    Level default_level = Level::Info;
    bool default_off = false;
    // (target prefix, level or nothing for "off"), most specific first.
    std::vector<std::pair<std::string, std::optional<Level>>> directives;

    [[nodiscard]] bool allows(Level level, std::string_view target) const;
};
[[nodiscard]] std::optional<Filter> parse_filter(std::string_view directives);

// Whether TMBR_LOG_FORMAT (trimmed, any case) asks for JSON lines.
[[nodiscard]] bool wants_json_format(const char* value);

}  // namespace tamber_worker::log
