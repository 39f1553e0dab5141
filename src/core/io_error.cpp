/*
 * Turns operating-system errors into `IoError` and reads whole files into strings. Both public
 * reads open a descriptor and pass it to `read_to_end`, which closes it on every return. The
 * small-file read checks the descriptor's type first and closes it itself when it refuses.
 */
#include "core/io_error.hpp"

#include <cerrno>
#include <limits>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamber_worker::core {

IoError IoError::from_code(const std::error_code& code) {
    Kind kind = Kind::Other;
    // Compared as conditions, so EACCES and EPERM both become `PermissionDenied`; a code that
    // matches none stays `Other`.
    if (code == std::errc::no_such_file_or_directory) {
        kind = Kind::NotFound;
    } else if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted) {
        kind = Kind::PermissionDenied;
    }
    return {kind, code.message()};
}

namespace {

IoError last_error() { return IoError::from_code({errno, std::generic_category()}); }

// Reads `fd` to its end and closes it; more than `limit` bytes fail.
std::expected<std::string, IoError> read_to_end(int fd, std::size_t limit) {
    std::string content;
    char buffer[16384];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count == 0) break;
        if (count < 0) {
            if (errno == EINTR) continue;
            // Taken before `close`, which may overwrite errno.
            const IoError error = last_error();
            ::close(fd);
            return std::unexpected(error);
        }
        // `content` never exceeds `limit`, so the subtraction cannot wrap, whereas a sum could
        // when `limit` is the largest size. With a limit of 10 and 8 bytes held, 3 more fail and 2
        // more fit.
        if (static_cast<std::size_t>(count) > limit - content.size()) {
            ::close(fd);
            return std::unexpected(IoError::invalid_data(fmt::format("larger than {} bytes", limit)));
        }
        content.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    return content;
}

}  // namespace

std::expected<std::string, IoError> read_whole_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    return read_to_end(fd, std::numeric_limits<std::size_t>::max());
}

std::expected<std::string, IoError> read_small_regular_file(const std::filesystem::path& path, std::size_t limit) {
    // Non-blocking, so that opening a FIFO does not wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::unexpected(last_error());
    struct stat status {};
    // Asked of the open descriptor and not of the path, so the file that is checked is the one
    // that is read.
    if (::fstat(fd, &status) != 0) {
        const IoError error = last_error();
        ::close(fd);
        return std::unexpected(error);
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(fd);
        if (S_ISDIR(status.st_mode)) return std::unexpected(IoError::from_code({EISDIR, std::generic_category()}));
        return std::unexpected(IoError::invalid_input("not a regular file"));
    }
    return read_to_end(fd, limit);
}

}  // namespace tamber_worker::core
