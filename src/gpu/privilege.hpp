// Whether this process has the privileges that GPU control needs. Read from
// the process's own status file on every call, so a change of credentials is
// seen at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tamber_worker::gpu {

// The rest of the first line of "/proc/self/status" that begins with
// `prefix`, trimmed; none when the file cannot be read, is not UTF-8 or has
// no such line.
[[nodiscard]] std::optional<std::string> read_proc_status_field(std::string_view prefix);
// The same over a status text already read.
[[nodiscard]] std::optional<std::string> proc_status_field(std::string_view status, std::string_view prefix);

// Whether the effective user id is 0. An unreadable status file counts as
// not root.
[[nodiscard]] bool running_as_root();
// The decision over the values of a "Uid:" line (real, effective, saved,
// file-system): the effective one must be "0".
[[nodiscard]] bool effective_uid_is_root(std::string_view uid_values);

}  // namespace tamber_worker::gpu
