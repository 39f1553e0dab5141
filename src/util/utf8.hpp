// UTF-8 validation (RFC 3629: no overlong forms, no surrogates, at most U+10FFFF).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tamber_worker::util {

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// Text with every invalid UTF-8 sequence replaced by U+FFFD (one per maximal
// invalid subpart).
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// How many bytes at the end of `bytes` begin a character that is not complete
// yet (0 to 3): what a reader of a stream keeps for the next piece.
[[nodiscard]] std::size_t utf8_incomplete_suffix(std::string_view bytes);

// The last `max_bytes` bytes of valid UTF-8 text or fewer: the cut falls on a
// character boundary, never inside a character.
[[nodiscard]] std::string_view utf8_tail(std::string_view text, std::size_t max_bytes);

// Text from a peer made safe for one log line or error message: invalid UTF-8
// as U+FFFD, control characters (C0, DEL, C1) escaped ("\n", "\r", "\t",
// "\x1b", "\u{85}"), and cut on a character boundary after `max_bytes` bytes
// of the input, with a note of how many bytes were left out.
inline constexpr std::size_t kPeerTextLimit = 1024;
[[nodiscard]] std::string printable_excerpt(std::string_view bytes, std::size_t max_bytes = kPeerTextLimit);

}  // namespace tamber_worker::util
