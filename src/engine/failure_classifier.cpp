/*
 * Searches log text with regular expressions and reports the first hit as a class, an optional
 * pattern id and the log line around it. Each recipe pattern passes the id, size and compile
 * checks before it is searched for; the byte offset of its match then selects the evidence line.
 * Recipe patterns are compiled anew on every call, while the built-in one is compiled once and
 * kept.
 */
#include "engine/failure_classifier.hpp"

#include <re2/re2.h>

#include "util/white_space.hpp"

namespace tamber_worker::engine {

namespace {

// The word boundaries keep "oom" from matching inside "room" or "bloom"; "CUDA out of memory" and
// "out of GPU memory" both match.
const RE2& builtin_oom_pattern() {
    static const RE2 pattern(R"((?i)\b(?:oom|out of (?:gpu )?memory)\b)");
    return pattern;
}

// The byte offset where `pattern` first matches, leftmost-first.
std::optional<std::size_t> first_match(const RE2& pattern, std::string_view text) {
    // RE2 sets the match to a view into the same bytes, so subtracting the two pointers gives the
    // offset.
    const re2::StringPiece subject(text.data(), text.size());
    re2::StringPiece match;
    if (!pattern.Match(subject, 0, subject.size(), RE2::UNANCHORED, &match, 1)) return std::nullopt;
    return static_cast<std::size_t>(match.data() - text.data());
}

// At most `limit` UTF-8 characters of `text` (continuation bytes do not count).
std::string_view first_characters(std::string_view text, std::size_t limit) {
    // The cut falls only where a new character starts, so none is split: "aéb" with a limit of 2
    // is cut at byte 3 and gives "aé".
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) == 0x80) continue;
        if (characters == limit) return text.substr(0, i);
        ++characters;
    }
    return text;
}

}  // namespace

// RE2's own error logging is off because the error text goes back to the caller instead.
std::expected<std::unique_ptr<RE2>, std::string> compile_failure_pattern(std::string_view pattern) {
    RE2::Options options;
    options.set_case_sensitive(false);
    options.set_max_mem(kMaxFailurePatternMemory);
    options.set_log_errors(false);
    auto compiled = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
    if (!compiled->ok()) return std::unexpected(compiled->error());
    return compiled;
}

bool is_valid_pattern_id(std::string_view id) {
    if (id.empty() || id.size() > kMaxFailurePatternIdLength) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        const bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        const bool punctuation = c == '-' || c == '.' || c == '_';
        if (!alphanumeric && !(punctuation && i > 0)) return false;
    }
    return true;
}

// An offset past the end is clamped to it. In "ok\nOOM now\nbye" offset 3 gives "OOM now"; a match
// that spans lines shows only the line it starts on.
std::string evidence_line(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    const auto before = text.substr(0, offset).rfind('\n');
    const std::size_t start = before == std::string_view::npos ? 0 : before + 1;
    const auto after = text.find('\n', offset);
    const std::size_t end = after == std::string_view::npos ? text.size() : after;
    return std::string(first_characters(util::trim_white_space(text.substr(start, end - start)),
                                        kMaxEvidenceCharacters));
}

std::optional<FailureMatch> classify_engine_failure(std::span<const protocol::FailurePattern> patterns,
                                                    std::string_view text) {
    // The cap counts list positions, so skipped patterns use up places too. List order decides,
    // not position in the log: an earlier pattern wins even if a later one matches nearer the top.
    for (const auto& candidate : patterns.first(std::min(patterns.size(), kMaxFailurePatterns))) {
        if (!is_valid_pattern_id(candidate.id)) continue;
        if (candidate.pattern.empty() || candidate.pattern.size() > kMaxFailurePatternBytes) continue;
        const auto pattern = compile_failure_pattern(candidate.pattern);
        if (!pattern) continue;
        if (const auto offset = first_match(**pattern, text)) {
            return FailureMatch{evidence_line(text, *offset), candidate.id, candidate.failure_class};
        }
    }
    // Reached only when no recipe pattern matched, so a recipe can give memory failures its own id
    // and class.
    if (const auto offset = first_match(builtin_oom_pattern(), text)) {
        return FailureMatch{evidence_line(text, *offset), std::nullopt, protocol::FailureClass::Oom};
    }
    return std::nullopt;
}

}  // namespace tamber_worker::engine
