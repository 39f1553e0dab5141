// The worker's own configuration, read once from the process environment at
// start-up and then handed whole to the connection supervisor. Bad values fall
// back to their defaults with one warning each; the only failure is a node id
// that cannot be made because the secure random source failed.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/worker_error.hpp"

namespace tamber_worker::core {

struct WorkerConfig {
    // TMBR_CONTROLLER_URLS: comma-separated, pieces trimmed, empty pieces dropped.
    std::vector<std::string> controller_urls;
    // NODE_LABELS: one JSON object whose values are all strings.
    std::map<std::string, std::string> labels;
    // DISCOVERY_ENABLED: unset → on only without controller addresses; set → off only for "false".
    bool discovery_enabled = true;
    std::string cluster = "default";
    std::uint16_t discovery_port = 48700;
    std::optional<std::string> display_name;
    std::uint16_t health_port = 8001;
    std::string health_bind = "127.0.0.1";
    std::optional<std::string> self_enroll_file;
    std::string node_id;

    // Whether a controller address can name a controller at all. The rule
    // belongs to the enrollment code, which this layer cannot see, so start-up
    // hands it in; without one every address is kept.
    using AddressCheck = std::function<bool(std::string_view)>;

    // Reads every variable; fails only when a new node id is needed and the
    // secure random source fails (a predictable id would collide across hosts).
    // Controller addresses that `usable` refuses are dropped with a warning.
    [[nodiscard]] static std::expected<WorkerConfig, WorkerError> from_env(const AddressCheck& usable = {});
};

// The variable's value, or nothing when it is unset, empty or not valid UTF-8.
[[nodiscard]] std::optional<std::string> env_var_nonempty(const char* name);

// Says once per setting and value, as a WARN, that a value does not read and
// what the worker uses instead.
void warn_ignored_setting(std::string_view name, std::string_view value, std::string_view used);

// Says once per setting and value, as a WARN, that a value reads but cannot
// serve (`problem`: what is wrong with it) and what the worker does instead.
void warn_unusable_setting(std::string_view name, std::string_view value, std::string_view problem,
                           std::string_view used);

// Says once per setting and value, as a WARN, that a relative path is taken
// against the working directory, and the path that gives.
void warn_relative_path_setting(std::string_view name, std::string_view value);

// Whether a NODE_ID value can name this node as one word: within the blanks
// around it, no white space, no control characters, no path separators.
[[nodiscard]] bool usable_node_id(std::string_view id);

// How a setting that takes one of a few words compares a value with them.
enum class WordMatch {
    Exact,
    IgnoringAsciiCase,
    TrimmedIgnoringAsciiCase,  // ASCII white space around the value is ignored too
};

// Says once, as `warn_ignored_setting` does, when a setting that takes one of
// `words` holds another value; `used` is what the worker does instead. An
// unset value (nothing) is never warned about.
void warn_unless_word(std::string_view name, const std::optional<std::string>& value,
                      std::initializer_list<std::string_view> words, WordMatch match, std::string_view used);

// The log settings are read when logging is set up, before anything can be
// logged: this says afterwards, once, which of their values did not read.
void warn_unread_log_settings();

// The variable as a port by the port rule (decimal 0..65535, optional leading
// "+"), else `fallback` (with a WARN when the value does not read).
[[nodiscard]] std::uint16_t env_u16_or(const char* name, std::uint16_t fallback);

// As `env_u16_or` for a port that peers are told of, where 0 gives `fallback`
// too and is warned about as a value that does not read.
[[nodiscard]] std::uint16_t env_nonzero_u16_or(const char* name, std::uint16_t fallback);

// A decimal number made only of ASCII digits after an optional leading "+",
// at most `max`; nothing for anything else (signs, blanks, overflow, empty).
[[nodiscard]] std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max);

// `text` without leading and trailing Unicode white space.
[[nodiscard]] std::string_view trim_whitespace(std::string_view text);

// ".tamber-node-id" in $HOME (when present and UTF-8), else in /tmp.
[[nodiscard]] std::filesystem::path node_id_path();

// Fills the buffer with secure random bytes; false when the source fails.
using RandomFill = std::function<bool(std::span<unsigned char>)>;

// NODE_ID when set and usable (else warned about); else the trimmed content of the node id file; else a new
// version 4 UUID, written whole to that file (a failed write is ignored: the id
// then holds for this run only).
[[nodiscard]] std::expected<std::string, WorkerError> load_node_id();
[[nodiscard]] std::expected<std::string, WorkerError> load_node_id(const RandomFill& random);

// The canonical lower-case text of 16 random bytes with the version 4 and
// RFC 4122 variant bits set.
[[nodiscard]] std::string format_uuid_v4(std::array<unsigned char, 16> bytes);

}  // namespace tamber_worker::core
