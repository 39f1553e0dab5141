/*
 * Opens, inspects, renames and removes single directory entries with system calls relative to a
 * held folder descriptor. Siblings share ownership of that folder, so it outlives each FileAt that
 * names a file in it. The methods use `name` as it stands, so is_plain_entry_name has to be
 * applied beforehand.
 */
#include "util/file_at.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tamber_worker::util {

namespace {

struct NotRegularCategory final : std::error_category {
    [[nodiscard]] const char* name() const noexcept override { return "file kind"; }
    [[nodiscard]] std::string message(int) const override { return "not a regular file"; }
};

// Call it right after the failed system call, before another one can overwrite errno.
std::error_code file_at_error() { return {errno, std::generic_category()}; }

}  // namespace

bool is_plain_entry_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::error_code not_regular_file_error() {
    // Error categories compare by address, so there must be just this one instance; the value 1
    // makes the error_code test as an error.
    static const NotRegularCategory category;
    return {1, category};
}

FileAt FileAt::sibling(std::string_view other) const {
    const std::size_t slash = display.rfind('/');
    // For display "data/a.bin" and other "b.bin" this gives "data/b.bin"; without a slash it is
    // "b.bin" alone.
    std::string shown = slash == std::string::npos ? std::string(other) : display.substr(0, slash + 1) + std::string(other);
    return FileAt{folder, std::string(other), std::move(shown)};
}

std::expected<UniqueFd, std::error_code> FileAt::open(int flags, mode_t mode) const {
    UniqueFd fd(::openat(dir(), name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
    // A FIFO without a reader answers a non-blocking open for writing so;
    // a link, with O_NOFOLLOW, so.
    if (!fd.valid() && (errno == ENXIO || errno == ELOOP)) return std::unexpected(not_regular_file_error());
    if (!fd.valid()) return std::unexpected(file_at_error());
    struct stat status {};
    // Checked on the open descriptor, not by name, so the file examined is the one returned even
    // if the entry is replaced meanwhile.
    if (::fstat(fd.get(), &status) != 0) return std::unexpected(file_at_error());
    if (!S_ISREG(status.st_mode)) return std::unexpected(not_regular_file_error());
    // The flags are read first so that clearing O_NONBLOCK keeps others, such as O_APPEND.
    const int status_flags = ::fcntl(fd.get(), F_GETFL);
    if (status_flags < 0 || ::fcntl(fd.get(), F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
        return std::unexpected(file_at_error());
    }
    return fd;
}

std::optional<struct stat> FileAt::status() const {
    struct stat status {};
    // A link reports its own status, so size_or_zero gives 0 for it even when it points to a
    // regular file.
    if (::fstatat(dir(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return status;
}

std::uint64_t FileAt::size_or_zero() const {
    const auto found = status();
    return found && S_ISREG(found->st_mode) ? static_cast<std::uint64_t>(found->st_size) : 0;
}

int FileAt::remove() const {
    if (::unlinkat(dir(), name.c_str(), 0) == 0 || errno == ENOENT) return 0;
    return errno;
}

int FileAt::rename_to(const FileAt& to) const {
    // An existing file at the target is replaced; folders on different filesystems fail with
    // EXDEV.
    return ::renameat(dir(), name.c_str(), to.dir(), to.name.c_str()) == 0 ? 0 : errno;
}

std::expected<std::shared_ptr<const UniqueFd>, std::error_code> hold_folder(int fd) {
    // Opening "." makes a descriptor independent of `fd`, which stays the caller's to close.
    UniqueFd own(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!own.valid()) return std::unexpected(file_at_error());
    return std::make_shared<const UniqueFd>(std::move(own));
}

}  // namespace tamber_worker::util
