/*
 * Wraps the system calls that read an import source, so that each one is refused with ECANCELED
 * once the walk was given up on and otherwise has its answer noted. Errors come back as errno
 * values in a std::expected, which is why errno is copied before source_answered() runs. The
 * status and link calls share answered_call() for this, while the listing and canonical_path() do
 * the same steps by hand around an owned handle or buffer. The containment checks at the end
 * compare path text and touch no disk.
 */
#include "model_import/fs_walk.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include <dirent.h>
#include <unistd.h>

#include "cache/source_tree.hpp"
#include "model_import/source_reads.hpp"

namespace tamber_worker::model_import {

namespace {

// Names read between two looks at the shutdown.
constexpr std::size_t kShutdownLookEvery = 4096;

}  // namespace

std::string system_text(int error) { return std::error_code(error, std::system_category()).message(); }
std::string system_text(const std::error_code& error) { return error.message(); }

std::expected<std::vector<std::string>, ListingError> list_dir_names(const fs::path& dir, bool sorted,
                                                                    std::size_t limit) {
    if (source_walk_given_up()) return std::unexpected(ListingError{false, ECANCELED});
    std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), ::closedir);
    // Copied at once, since source_answered() may make calls that change errno.
    const int open_error = errno;
    source_answered();
    if (!handle) return std::unexpected(ListingError{false, open_error});
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end of the directory and on a failure. Only errno tells
        // them apart, and a successful end leaves it as it was, so it must be zero before each
        // call.
        errno = 0;
        const dirent* entry = ::readdir(handle.get());
        const int error = errno;
        source_answered();
        if (entry == nullptr) {
            // Names read so far are dropped: a caller gets a list or an error, not a partial list
            // with an error.
            if (error != 0) return std::unexpected(ListingError{true, error});
            break;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
        // Tested after the name was added, so with a limit of 2 a folder of five names returns
        // three. A size above the limit tells the caller that the folder holds more than it
        // allows.
        if (names.size() > limit) break;
        // Counts the names kept, so the look comes at 4,096, 8,192 and so on; smaller folders end
        // without one.
        if (names.size() % kShutdownLookEvery == 0 && (cache::stopping_for_shutdown() || source_walk_given_up())) {
            return std::unexpected(ListingError{true, ECANCELED});
        }
    }
    // A listing cut off at the limit is sorted too, but it holds the names read first, not the
    // lowest ones.
    if (sorted) std::ranges::sort(names);
    return names;
}

namespace {

// Makes `call` (a system call that sets errno) for a walk of an import
// source, as source_reads.hpp describes: not once the walk was given up on
// (ECANCELED), and its answer noted. The call's result; its errno kept.
template <class Call>
auto answered_call(Call call) -> decltype(call()) {
    if (source_walk_given_up()) {
        errno = ECANCELED;
        // -1 is the failure value of lstat, stat and readlink alike, so callers treat a refused
        // call like a failed one and read ECANCELED from errno.
        return decltype(call())(-1);
    }
    const auto result = call();
    const int error = errno;
    source_answered();
    // Put back because callers read errno after this returns, and source_answered() may have
    // changed it.
    errno = error;
    return result;
}

}  // namespace

std::expected<struct stat, int> entry_status(const fs::path& path) {
    struct stat info {};
    if (answered_call([&] { return ::lstat(path.c_str(), &info); }) != 0) return std::unexpected(errno);
    return info;
}

std::expected<struct stat, int> target_status(const fs::path& path) {
    struct stat info {};
    if (answered_call([&] { return ::stat(path.c_str(), &info); }) != 0) return std::unexpected(errno);
    return info;
}

std::expected<std::string, int> link_target(const fs::path& path) {
    std::string buffer(PATH_MAX, '\0');
    // readlink writes no terminating null and returns the byte count, so the buffer is cut to that
    // length below.
    const ssize_t length = answered_call([&] { return ::readlink(path.c_str(), buffer.data(), buffer.size()); });
    if (length < 0) return std::unexpected(errno);
    buffer.resize(static_cast<std::size_t>(length));
    return buffer;
}

std::expected<fs::path, int> canonical_path(const fs::path& path) {
    if (source_walk_given_up()) return std::unexpected(ECANCELED);
    // With a null buffer realpath allocates the result with malloc, hence std::free as the
    // deleter.
    std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), std::free);
    const int error = errno;
    source_answered();
    if (!resolved) return std::unexpected(error);
    return fs::path(resolved.get());
}

// Whole components are compared, so "/data/models2" is not within "/data/models" although the text
// starts the same. ".." is not resolved: "/a/../b" counts as within "/a", so the answer says where
// a path really lies only for canonical paths.
bool lies_within(const fs::path& path, const fs::path& root) {
    auto inside = path.begin();
    for (const auto& component : root) {
        if (component.empty()) continue;  // a trailing "/" of the root
        if (inside == path.end() || *inside != component) return false;
        ++inside;
    }
    return true;
}

bool lies_strictly_within(const fs::path& path, const fs::path& root) {
    return lies_within(path, root) && path.lexically_normal() != root.lexically_normal();
}

}  // namespace tamber_worker::model_import
