// White space as the controller's texts are judged: the Unicode White_Space
// characters, so that a no-break or ideographic space counts as blank too.
#pragma once

#include <string_view>
#include <vector>

namespace tamber_worker::protocol {

// The text without leading and trailing white space. Bytes that are not valid
// UTF-8 are kept (they are never white space).
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

// True for an empty text or one of white space only.
[[nodiscard]] bool is_blank(std::string_view text);

// The runs of non-white-space characters, in order.
[[nodiscard]] std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace tamber_worker::protocol
