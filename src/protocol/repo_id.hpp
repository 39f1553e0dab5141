// Repository ids and revisions that the worker later turns into paths under
// its caches. A controller-supplied id is checked here, where the payload is
// read, so that no later step can be steered outside the cache.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamber_worker::protocol {

// "owner/name": exactly two non-empty parts around one "/", neither part "."
// or "..", and every byte an ASCII letter, an ASCII digit, "-", "." or "_"
// (so no backslash, blank or control byte anywhere).
[[nodiscard]] bool is_safe_repo_id(std::string_view id);

// "{key} must be a complete safe repository id" when `id` is not safe.
[[nodiscard]] std::optional<std::string> repo_id_problem(std::string_view key, std::string_view id);

// Exactly 40 or 64 hexadecimal digits, either letter case.
[[nodiscard]] bool is_exact_revision(std::string_view revision);

// The ref whose revision a repository resolves to, of the names in its refs
// folder (in a local cache or on a shared origin): "main", else the first by
// bytes. Names that are not UTF-8 and names beginning with a dot are never
// refs (no ref name begins with one): the latter are temporaries, the worker's
// own "refs/.main.tmbr-publish" among them, which an interrupted publish
// leaves before refs/main exists.
[[nodiscard]] std::optional<std::string> chosen_ref_name(std::vector<std::string> names);

}  // namespace tamber_worker::protocol
