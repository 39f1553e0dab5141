// UTF-8 validation (RFC 3629: no overlong forms, no surrogates, at most U+10FFFF).
#pragma once

#include <string_view>

namespace tamber_worker::util {

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

}  // namespace tamber_worker::util
