// Where the kept files of a whole-repository staging came from. A staging
// interrupted and continued later keeps what it copied; a kept file (whole or
// partial) is continued only when its source is still the very file it was
// copied from, as the per-file plan's parts are: the source's identity
// (device, inode, size, change and modification times with nanoseconds on a
// mounted origin; handle, file id and times over NFS) is recorded before the
// first byte of it is written, and compared before the next attempt keeps
// it. A file replaced or rewritten since, or one with no record, is copied
// from zero: no file is published holding one source's bytes followed by
// another's.
//
// The record lies beside the staging folder in the worker's private area
// ("<staged>.sources"), never inside the tree that is published. It is an
// append-only list of (path, identity) pairs, each ended by a NUL, the last
// pair of a path counting; a pair cut short by a crash is ignored.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "cache/copy_errors.hpp"
#include "util/unique_fd.hpp"

namespace tamber_worker::cache {

class StagingArea;

inline constexpr std::string_view kStagingSourcesSuffix = ".sources";

// The identity of a file of a mounted source, from its status read through
// the descriptor the bytes are read from.
[[nodiscard]] std::string mounted_source_identity(const struct stat& status);

class StagingSources {
public:
    // The record of the staging folder `staged` of `area`, read; `fresh`
    // (the staging folder was made new) starts it empty.
    [[nodiscard]] static std::expected<std::shared_ptr<StagingSources>, CopyError> open(const StagingArea& area,
                                                                                        std::string_view staged,
                                                                                        bool fresh);
    // The record named `name` in the worker's own folder `folder` (shown as
    // `display`): for a staging that lies elsewhere, such as a seed's in a
    // shared origin, whose record stays in the worker's state folder.
    [[nodiscard]] static std::expected<std::shared_ptr<StagingSources>, CopyError> open_at(int folder,
                                                                                           const std::string& name,
                                                                                           std::string display,
                                                                                           bool fresh);
    // Removes the record of `staged` (published or discarded); absent is no error.
    static void remove(const StagingArea& area, std::string_view staged);

    // The kept bytes of `path` (relative to the repository) came from the
    // source `identity`.
    [[nodiscard]] bool proven(const std::string& path, std::string_view identity) const;
    // Records that `path` is copied from `identity`, before any byte of it is
    // written. Safe from several threads.
    [[nodiscard]] std::expected<void, CopyError> record(const std::string& path, std::string_view identity);

    StagingSources(util::UniqueFd file, std::string display, std::map<std::string, std::string> known);

private:
    util::UniqueFd file_;
    std::string display_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> known_;
};

}  // namespace tamber_worker::cache
