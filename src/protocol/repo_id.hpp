// Repository ids and revisions that the worker later turns into paths under
// its caches. A controller-supplied id is checked here, where the payload is
// read, so that no later step can be steered outside the cache.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tamber_worker::protocol {

// "owner/name": exactly two non-empty parts around one "/", neither part "."
// or "..", and every byte an ASCII letter, an ASCII digit, "-", "." or "_"
// (so no backslash, blank or control byte anywhere).
[[nodiscard]] bool is_safe_repo_id(std::string_view id);

// "{key} must be a complete safe repository id" when `id` is not safe.
[[nodiscard]] std::optional<std::string> repo_id_problem(std::string_view key, std::string_view id);

// Exactly 40 or 64 hexadecimal digits, either letter case.
[[nodiscard]] bool is_exact_revision(std::string_view revision);

}  // namespace tamber_worker::protocol
