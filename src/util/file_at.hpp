// A file named inside a folder the caller holds open: every step on it is
// taken relative to the folder's descriptor, its own name never followed
// when it is a link, so nothing renamed or exchanged along a path can send
// a write, a status or a removal elsewhere. `display` names it in texts.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "util/unique_fd.hpp"

namespace tamber_worker::util {

// Whether `name` names one entry of a folder: not empty, not "." or "..",
// without a '/', and without a NUL byte (the system would read the name
// only up to it, and find another entry).
[[nodiscard]] bool is_plain_entry_name(std::string_view name);

// The error of opening something that is not a regular file.
[[nodiscard]] std::error_code not_regular_file_error();

struct FileAt {
    std::shared_ptr<const UniqueFd> folder;
    std::string name;
    std::string display;

    [[nodiscard]] int dir() const { return folder ? folder->get() : -1; }
    // The entry `other` in the same folder.
    [[nodiscard]] FileAt sibling(std::string_view other) const;
    // Opens the file (O_NOFOLLOW and O_NONBLOCK added, O_CLOEXEC too; the
    // descriptor returned blocks as usual): anything but a regular file is
    // refused with `not_regular_file_error`, a FIFO never waited on.
    [[nodiscard]] std::expected<UniqueFd, std::error_code> open(int flags, mode_t mode = 0644) const;
    // The entry's own status; none when absent or unreadable.
    [[nodiscard]] std::optional<struct stat> status() const;
    // The length of the entry when it is a regular file, else 0.
    [[nodiscard]] std::uint64_t size_or_zero() const;
    // Removes the entry (not a folder); absent is no error. 0 or the errno.
    int remove() const;
    // Renames the entry to `to` (any folder held); 0 or the errno.
    int rename_to(const FileAt& to) const;
};

// The folder `fd` opened once more, shared by the files named in it.
[[nodiscard]] std::expected<std::shared_ptr<const UniqueFd>, std::error_code> hold_folder(int fd);

}  // namespace tamber_worker::util
