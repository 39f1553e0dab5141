#include "cache/folder_listing.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace tamber_worker::cache {

std::expected<void, int> visit_folder(int fd,
                                      const std::function<Listing(std::string_view name, unsigned char type)>& visit) {
    // A listing of its own: the stream takes the descriptor it is given.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::unexpected(errno);
    DIR* listing = ::fdopendir(copy);
    if (listing == nullptr) {
        const int error = errno;
        ::close(copy);
        return std::unexpected(error);
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> owned(listing, &::closedir);
    // The duplicate shares its offset with `fd`: start from the beginning.
    ::rewinddir(listing);
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            if (errno != 0) return std::unexpected(errno);
            return {};
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        if (visit(name, entry->d_type) == Listing::Stop) return {};
    }
}

}  // namespace tamber_worker::cache
