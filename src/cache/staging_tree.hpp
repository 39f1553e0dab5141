// The writing side of a copy: a folder the worker made (a staging folder, the
// worker's own repository) written only through descriptors. The folder is
// opened once without following its last component, and every entry below it
// is made, opened and removed from its parent folder's descriptor without
// following a link, so a folder swapped for a link meanwhile (the staging
// folder of a seed lies in the shared origin, which others write) can never
// redirect a write or a removal elsewhere.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "cache/copy_errors.hpp"
#include "util/unique_fd.hpp"

namespace tamber_worker::cache {

class StagingFolder {
public:
    // The real folder at `path`, made (with its parents) when absent;
    // anything else under its name is removed first, never written through.
    [[nodiscard]] static std::expected<StagingFolder, CopyError> make(const std::filesystem::path& path);
    // The real folder at `path`; a link or anything else there is refused.
    [[nodiscard]] static std::expected<StagingFolder, CopyError> open(const std::filesystem::path& path);

    // The sub-folder `name`, made when absent; anything else under the name
    // is removed first.
    [[nodiscard]] std::expected<StagingFolder, CopyError> folder(std::string_view name) const;
    // The status of the entry `name` itself; none when there is none.
    [[nodiscard]] std::optional<struct stat> status(std::string_view name) const;
    // Opens (O_NOFOLLOW added) the file `name`.
    [[nodiscard]] std::expected<util::UniqueFd, CopyError> file(std::string_view name, int flags,
                                                                mode_t mode = 0666) const;
    // The link `name` -> `target`, replacing whatever lies there.
    [[nodiscard]] std::expected<void, CopyError> link(std::string_view name, const std::string& target) const;
    // Removes the entry `name`, a folder with everything below it; an absent
    // entry is no error.
    [[nodiscard]] std::expected<void, CopyError> remove(std::string_view name) const;

    [[nodiscard]] int fd() const { return fd_.get(); }
    // Relative to the folder first opened ("" for it).
    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] std::string child(std::string_view name) const;

private:
    StagingFolder(util::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

    util::UniqueFd fd_;
    std::string path_;
};

// Removes the entry at `path` (a folder with everything below it) through
// descriptors: links met are removed, never followed. Absent: no error.
[[nodiscard]] std::expected<void, std::error_code> remove_tree(const std::filesystem::path& path);

}  // namespace tamber_worker::cache
