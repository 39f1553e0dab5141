#include "cache/worker_file.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/atomic_file.hpp"
#include "util/unique_fd.hpp"

namespace tamber_worker::cache {

namespace {

using Descriptor = util::UniqueFd;

std::string system_error_text(int error) { return std::strerror(error); }

// Opens `path` without following a final link and without blocking on a FIFO,
// and checks that it is a regular file (for writing, one with a single link:
// a hard link planted at the name would carry the write to another file).
std::expected<int, std::string> open_regular(const std::filesystem::path& path, int flags, mode_t mode,
                                             bool single_link) {
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP) return std::unexpected(path.string() + " is a symbolic link; refusing to follow it");
        return std::unexpected(system_error_text(error));
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        return std::unexpected(system_error_text(error));
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::unexpected(path.string() + " is not a regular file");
    }
    if (single_link && info.st_nlink > 1) {
        ::close(fd);
        return std::unexpected(path.string() + " has other hard links; refusing to use it");
    }
    // Back to blocking reads and writes on the regular file.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace

std::expected<void, std::string> write_worker_file(const std::filesystem::path& path, std::string_view contents,
                                                   mode_t mode) {
    auto opened = open_regular(path, O_WRONLY | O_CREAT, mode, true);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const Descriptor fd(*opened);
    // Truncated only once it is known to be our own kind of file.
    if (::ftruncate(fd.get(), 0) != 0 || !util::write_all(fd.get(), contents)) {
        return std::unexpected(system_error_text(errno));
    }
    return {};
}

std::expected<void, std::string> create_worker_file_exclusive(const std::filesystem::path& path, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(system_error_text(errno));
    ::close(fd);
    return {};
}

std::expected<std::string, std::string> read_worker_file(const std::filesystem::path& path, std::size_t limit) {
    auto opened = open_regular(path, O_RDONLY, 0, false);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const Descriptor fd(*opened);
    std::string content;
    char buffer[65536];
    while (true) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_error_text(errno));
        }
        if (got == 0) break;
        if (content.size() + static_cast<std::size_t>(got) > limit) {
            return std::unexpected(path.string() + " is larger than " + std::to_string(limit) + " bytes");
        }
        content.append(buffer, static_cast<std::size_t>(got));
    }
    return content;
}

}  // namespace tamber_worker::cache
