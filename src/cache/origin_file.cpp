/*
 * Opens one file of a repository snapshot by walking its path one component at a time, so that
 * links are resolved here and not by the kernel. The overload taking a path opens the repository
 * folder and hands over to the other, which keeps two pieces of state: a queue of components still
 * to walk and a stack of open folders from the repository down. A folder is pushed, `..` pops one,
 * and a link's target goes to the front of the queue.
 */
#include "cache/origin_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cache/link_judgement.hpp"
#include "util/system_text.hpp"

namespace tamber_worker::cache {

namespace {

// Splits at each `/` and puts the parts, in order, before what is already queued: `../../blobs/x`
// ahead of `y` gives `..`, `..`, `blobs`, `x`, `y`. Empty parts are kept, so a trailing slash
// leaves an empty component, which the walk refuses as a folder when it comes last.
void push_components(std::deque<std::string>& into, std::string_view text) {
    std::vector<std::string> parts;
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('/', start), text.size());
        parts.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    into.insert(into.begin(), parts.begin(), parts.end());
}

}  // namespace

std::expected<SourceFile, CopyError> open_snapshot_file(const std::filesystem::path& repo, std::string_view revision,
                                                        std::string_view relative) {
    auto opened = SourceFolder::open_repository(repo);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return open_snapshot_file(std::move(*opened), revision, relative);
}

std::expected<SourceFile, CopyError> open_snapshot_file(SourceFolder repo, std::string_view revision,
                                                        std::string_view relative) {
    const std::string wanted = fmt::format("snapshots/{}/{}", revision, relative);
    // Taken before `repo` is moved into `folders`; its device number is what the opened file is
    // compared with at the end.
    struct stat repository {};
    if (::fstat(repo.fd(), &repository) != 0) {
        return std::unexpected(CopyError::read_failure(
            fmt::format("cannot read {}: {}", repo.top(), util::system_text(errno)), errno));
    }
    // The folders from the repository down to where the walk stands.
    std::vector<SourceFolder> folders;
    folders.push_back(std::move(repo));
    std::deque<std::string> left;
    push_components(left, wanted);
    unsigned hops = 0;
    const auto refused = [&wanted](std::string_view why) {
        return std::unexpected(CopyError::refusal(fmt::format("refusing {}: {}", wanted, why)));
    };
    while (!left.empty()) {
        const std::string name = std::move(left.front());
        left.pop_front();
        const bool last = left.empty();
        if (name.empty() || name == ".") {
            if (last) return refused("it names a folder");
            continue;
        }
        if (name == "..") {
            // Only the repository itself is left on the stack, so one more step up would leave it.
            if (folders.size() == 1) return refused("a symbolic link on its way leads out of the repository");
            folders.pop_back();
            if (last) return refused("it names a folder");
            continue;
        }
        const SourceFolder& here = folders.back();
        struct stat entry {};
        if (::fstatat(here.fd(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
            // Saved at once, since building the message may change `errno`.
            const int error = errno;
            if (error == ENOENT) return refused(fmt::format("{} does not exist", here.child(name)));
            return std::unexpected(CopyError::read_failure(
                fmt::format("cannot read {}: {}", here.child(name), util::system_text(error)), error));
        }
        if (S_ISLNK(entry.st_mode)) {
            // The count runs over the whole walk and is not reset per component, so links that
            // point at each other end here.
            if (++hops > kLinkHopLimit) return refused("its symbolic links loop");
            auto target = here.link(name);
            if (!target) return std::unexpected(std::move(target.error()));
            if (target->empty() || target->front() == '/') {
                return refused(fmt::format("the symbolic link {} -> {} leads out of the repository", here.child(name),
                                           *target));
            }
            // What follows the link's target stays to be walked after it.
            push_components(left, *target);
            // `folders` is unchanged, so the target is walked from the folder that holds the link.
            continue;
        }
        if (S_ISDIR(entry.st_mode)) {
            if (last) return refused("it names a folder");
            auto below = here.folder(name);
            if (!below) return std::unexpected(std::move(below.error()));
            // `push_back` may move the elements and leave `here` dangling, so nothing may use it
            // after this.
            folders.push_back(std::move(*below));
            continue;
        }
        if (!last) return refused(fmt::format("{} is no folder", here.child(name)));
        // Opened without following a link and without blocking; a FIFO, a
        // device or a file on another mount is refused here.
        auto file = here.file(name);
        if (!file) return std::unexpected(std::move(file.error()));
        if (file->status.st_dev != repository.st_dev) return std::unexpected(here.other_file_system(name));
        return file;
    }
    return refused("it names a folder");
}

}  // namespace tamber_worker::cache
