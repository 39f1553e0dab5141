/*
 * Turns system error codes into a small set of error kinds and reads whole files with plain POSIX
 * calls, reporting failures in that form. The descriptor is closed on each path after a successful
 * open.
 */
#include "io_error.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace tamber_worker {

IoError IoError::from_code(const std::error_code& code) {
    Kind kind = Kind::Other;
    if (code == std::errc::no_such_file_or_directory) {
        kind = Kind::NotFound;
    } else if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted) {
        kind = Kind::PermissionDenied;
    }
    return {kind, code.message()};
}

std::expected<std::string, IoError> read_whole_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(IoError::from_code({errno, std::generic_category()}));
    std::string content;
    char buffer[16384];
    for (;;) {
        // Reads until end of file instead of trusting a reported size, which files under /proc
        // give as 0.
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count == 0) break;
        if (count < 0) {
            // A signal interrupted the read before any data came, so it is simply tried again.
            if (errno == EINTR) continue;
            // Saved first because close() may overwrite errno.
            const std::error_code error{errno, std::generic_category()};
            ::close(fd);
            return std::unexpected(IoError::from_code(error));
        }
        content.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    return content;
}

}  // namespace tamber_worker
