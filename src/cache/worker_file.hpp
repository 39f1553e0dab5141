// The worker's own small files at fixed names inside cache roots (".tmbr.lock",
// ".tmbr-write-probe", staging identity files, the private sidecar, …). A cache
// root may be writable by others, and the worker runs as root: a symbolic
// link, a hard link or a FIFO planted at such a name must never make it
// truncate, overwrite or hang on a file elsewhere on the host. So these names
// are opened with O_NOFOLLOW and without waiting, and only a regular file with
// a single link is written or read.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace tamber_worker::cache {

// Creates the file or replaces the content of the existing one, in place (no
// temporary file, no sync). Fails with a text when a link, a non-regular file
// or a file with other hard links stands at `path`, or with the system error.
[[nodiscard]] std::expected<void, std::string> write_worker_file(const std::filesystem::path& path,
                                                                 std::string_view contents, mode_t mode = 0666);

// Creates a new file that must not exist yet (O_EXCL), so nothing planted at
// the name is ever opened. The file is left empty and closed.
[[nodiscard]] std::expected<void, std::string> create_worker_file_exclusive(const std::filesystem::path& path,
                                                                            mode_t mode = 0600);

// The content of a regular file at `path` (never through a link, never a FIFO)
// of at most `limit` bytes.
[[nodiscard]] std::expected<std::string, std::string> read_worker_file(const std::filesystem::path& path,
                                                                       std::size_t limit);

}  // namespace tamber_worker::cache
