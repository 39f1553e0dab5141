// Tells why an engine failed from its log text: the recipe's own failure
// patterns first, in list order, then a built-in out-of-memory pattern.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/launch_recipe.hpp"

namespace re2 {
class RE2;
}

namespace tamber_worker::engine {

inline constexpr std::size_t kMaxFailurePatterns = 32;
inline constexpr std::size_t kMaxFailurePatternIdLength = 64;
inline constexpr std::size_t kMaxFailurePatternBytes = 512;
// The most memory one compiled pattern may take.
inline constexpr std::int64_t kMaxFailurePatternMemory = 1 << 20;
inline constexpr std::size_t kMaxEvidenceCharacters = 300;

struct FailureMatch {
    // The log line that shows the failure, trimmed, at most 300 characters.
    std::string evidence_line;
    // None for the built-in pattern.
    std::optional<std::string> pattern_id;
    protocol::FailureClass failure_class = protocol::FailureClass::Unknown;

    bool operator==(const FailureMatch&) const = default;
};

// 1 to 64 characters, each a lower-case ASCII letter or digit, or "-", "."
// or "_" anywhere but first.
[[nodiscard]] bool is_valid_pattern_id(std::string_view id);

// A recipe pattern compiled as the classifier matches it: without case, within
// kMaxFailurePatternMemory. The compiler's text when it does not compile.
// Checking a recipe's patterns goes through here too, so that a pattern that
// passes the check is one the classifier can use (case folding can make a
// program several times larger).
[[nodiscard]] std::expected<std::unique_ptr<re2::RE2>, std::string> compile_failure_pattern(std::string_view pattern);

// The first of at most 32 usable patterns that matches, else the built-in
// out-of-memory pattern, else nothing. Unusable patterns (bad id, empty or
// longer than 512 bytes, not compiling within 1 MiB) are skipped.
[[nodiscard]] std::optional<FailureMatch> classify_engine_failure(std::span<const protocol::FailurePattern> patterns,
                                                                  std::string_view text);

// The line of `text` holding byte `offset`, trimmed, cut to 300 characters.
[[nodiscard]] std::string evidence_line(std::string_view text, std::size_t offset);

}  // namespace tamber_worker::engine
