// The writing side of a copy: a folder the worker made (a staging folder, the
// worker's own repository) written only through descriptors. The folder is
// opened once without following its last component, and every entry below it
// is made, opened and removed from its parent folder's descriptor without
// following a link, so a folder swapped for a link meanwhile (the staging
// folder of a seed lies in the shared origin, which others write) can never
// redirect a write or a removal elsewhere. Files are opened without blocking
// and must be regular: a FIFO put under a file's name is refused, never
// waited on.
//
// The folder above a staging folder named by its path (a cache's hub folder)
// is opened from `/` one entry at a time by descriptor, every folder and link
// on the way judged as opened (node/path_trust.hpp: owned by root or the
// worker's user, writable by no one else) and what is missing made beneath
// the judged folder above it. That folder itself may be one others write
// (its entries are judged one by one); its owner may not be anyone else, nor
// may a link on the way: others could otherwise point it anywhere.
//
// A staging folder that an earlier attempt left is continued only when it is
// plainly the worker's own (`StagingFolder::resume`): owned by the worker's
// user and not writable by others, down to its last entry, holding the
// expected identity and no link that leads out once published. Anything else
// under its name is moved aside and removed, with one WARN naming it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "cache/copy_errors.hpp"
#include "util/unique_fd.hpp"

namespace tamber_worker::cache {

// What a staging folder found under its name must hold to be continued.
struct ResumeRule {
    // The identity file and the text it holds (white space trimmed).
    std::string_view identity_name;
    std::string identity;
    // A file the writer leaves in it too; empty: none.
    std::string_view mark_name;
    // Where the tree is published: its links are judged as they resolve there.
    std::filesystem::path destination;
};

struct ResumedStaging;

class StagingFolder {
public:
    // The real folder at `path`, made (mode 0755) when absent; anything else
    // under its name is removed first, never written through.
    [[nodiscard]] static std::expected<StagingFolder, CopyError> make(const std::filesystem::path& path);
    // A new, empty folder at `path` that the worker made itself; whatever lay
    // under the name is moved aside and removed.
    [[nodiscard]] static std::expected<StagingFolder, CopyError> fresh(const std::filesystem::path& path);
    // The folder at `path` continued when `rule` holds for it (see the file
    // comment), else a new one as `fresh` makes it.
    [[nodiscard]] static std::expected<ResumedStaging, CopyError> resume(const std::filesystem::path& path,
                                                                         const ResumeRule& rule);
    // The real folder at `path`; a link or anything else there is refused.
    [[nodiscard]] static std::expected<StagingFolder, CopyError> open(const std::filesystem::path& path);
    // The folder the caller made and opened itself (checked by the caller).
    [[nodiscard]] static StagingFolder adopt(util::UniqueFd fd) { return StagingFolder(std::move(fd), {}); }

    // The sub-folder `name`, made when absent; anything else under the name
    // is removed first.
    [[nodiscard]] std::expected<StagingFolder, CopyError> folder(std::string_view name) const;
    // The status of the entry `name` itself; none when there is none.
    [[nodiscard]] std::optional<struct stat> status(std::string_view name) const;
    // Opens the file `name` (O_NOFOLLOW and O_NONBLOCK added; the descriptor
    // returned blocks as usual); anything but a regular file is refused.
    [[nodiscard]] std::expected<util::UniqueFd, CopyError> file(std::string_view name, int flags,
                                                                mode_t mode = 0644) const;
    // The link `name` -> `target`, replacing whatever lies there.
    [[nodiscard]] std::expected<void, CopyError> link(std::string_view name, const std::string& target) const;
    // Removes the entry `name`, a folder with everything below it; an absent
    // entry is no error.
    [[nodiscard]] std::expected<void, CopyError> remove(std::string_view name) const;
    // The folder below this one at `relative` ("/"-separated), each
    // component entered (and made) as `folder` does.
    [[nodiscard]] std::expected<StagingFolder, CopyError> descend(std::string_view relative) const;

    [[nodiscard]] int fd() const { return fd_.get(); }
    // Relative to the folder first opened ("" for it).
    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] std::string child(std::string_view name) const;

private:
    friend class StagingArea;

    [[nodiscard]] static std::expected<ResumedStaging, CopyError> settle(const std::filesystem::path& path,
                                                                         const ResumeRule* rule);
    // As `settle`, for the entry `name` of the folder `dir`; `display` names
    // it in messages and is the path the folder reports.
    [[nodiscard]] static std::expected<ResumedStaging, CopyError> settle_at(int dir, const std::string& name,
                                                                            const std::filesystem::path& display,
                                                                            const ResumeRule* rule);
    StagingFolder(util::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

    util::UniqueFd fd_;
    std::string path_;
};

struct ResumedStaging {
    StagingFolder folder;
    // An earlier attempt's folder is continued.
    bool resumed = false;
    // Something under the name was thrown away.
    bool discarded = false;
};

// The owner the file system gives what the worker makes in the folder `dir`:
// its own user, or the user an NFS export squashes root to; none when no
// file can be made there. Learnt from an unnamed file where the file system
// has them, which leaves the folder's times as they were.
[[nodiscard]] std::optional<uid_t> creation_owner(int dir);

// Removes the entry at `path` (a folder with everything below it) through
// descriptors: links met are removed, never followed. Absent: no error.
[[nodiscard]] std::expected<void, std::error_code> remove_tree(const std::filesystem::path& path);

}  // namespace tamber_worker::cache
