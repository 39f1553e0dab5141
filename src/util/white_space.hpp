// Trimming of white space as operators type it: every Unicode White_Space
// character counts (a no-break space pasted into a path is as blank as a space).
#pragma once

#include <string_view>

namespace tamber_worker::util {

// `text` without leading and trailing white space. Invalid UTF-8 is never
// white space, so it is kept.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

[[nodiscard]] inline bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

}  // namespace tamber_worker::util
