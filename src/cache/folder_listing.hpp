// Listing the names in a folder the caller holds open: the one loop over
// readdir for every reader and writer of trees that works by descriptor.
#pragma once

#include <dirent.h>

#include <expected>
#include <functional>
#include <string_view>

namespace tamber_worker::cache {

// What `visit_folder` does after an entry.
enum class Listing { Continue, Stop };

// Calls `visit(name, type)` for each entry of the open folder `fd` but "."
// and "..", from the folder's start, with the type the listing gives (DT_*,
// DT_UNKNOWN when the file system does not say), until `visit` says stop.
// The folder's descriptor stays open (its offset moves). Error: the errno of
// a listing that failed.
[[nodiscard]] std::expected<void, int> visit_folder(
    int fd, const std::function<Listing(std::string_view name, unsigned char type)>& visit);

}  // namespace tamber_worker::cache
