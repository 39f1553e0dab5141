// The one way the worker reads a file it takes its identity, trust or state
// from (node/trusted_file.hpp gives it with the folder judgement of
// node/path_trust) (the node manifest, the machine id and node id files, the identity
// folder's record, keys, certificates and tokens, the worker state, the
// let-in memory): without waiting on it, without following a link another
// user could change, only a regular file of root's or the worker's user, and
// never more than a bound fit for the kind of file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/io_error.hpp"
#include "util/unique_fd.hpp"

namespace tamber_worker::core {

// The bounds of the files read this way. A file larger than its bound is not
// the file the worker wrote or the operator meant.
inline constexpr std::size_t kManifestFileLimit = std::size_t{4} << 20;
inline constexpr std::size_t kWorkerStateFileLimit = std::size_t{4} << 20;
// A node id (at most 128 bytes) or an installation id, with blanks around it.
inline constexpr std::size_t kIdFileLimit = 512;
// The identity record, a key, a certificate (chain) or a token.
inline constexpr std::size_t kIdentityFileLimit = std::size_t{64} << 10;

struct TrustedFileError {
    enum class Kind {
        NotFound,      // nothing at the path (or its folder is missing)
        DanglingLink,  // a link the worker may follow, to nothing
        NotTrusted,    // another user could choose the file: their file or link, or a link in a folder others write
        NotRegular,    // a folder, FIFO, device or socket
        TooLarge,      // more than the bound
        Unreadable,    // the system refused it (`error`)
    };

    Kind kind = Kind::Unreadable;
    std::string path;
    // Why the file cannot serve, said of the file ("is a FIFO, not a regular file").
    std::string why;
    // What makes it serve ("replace it with a regular file").
    std::string fix;
    // The system's error, when it gave one.
    int error = 0;
    // TooLarge: the size the file system tells, when it tells one.
    std::uint64_t size = 0;

    [[nodiscard]] bool not_found() const { return kind == Kind::NotFound; }
    // "{path} {why}: {fix}".
    [[nodiscard]] std::string text() const;
};

struct TrustedFile {
    std::string bytes;
    // The status of the file as read.
    struct stat status {};
};

// How the folders on the way to a file are taken: node/trusted_file.hpp
// gives the judgement of node/path_trust; a caller below that layer (the node
// id of core/config) takes the default.
struct TrustedFolders {
    // The folder the file is read from, opened (O_PATH is enough) to look the
    // file up beneath it; an error when it cannot serve. Empty: opened as the
    // kernel resolves it.
    std::function<std::expected<util::UniqueFd, TrustedFileError>(const std::filesystem::path& folder)> open;
    // Why a link in the folder (whose status is given) may not be followed,
    // and what makes it safe; nothing when it may. Empty: a folder others may
    // write (by its mode) is refused.
    struct Verdict {
        std::string why;
        std::string fix;
    };
    std::function<std::optional<Verdict>(const std::filesystem::path& folder, const struct stat& status, uid_t worker)>
        judge_link_folder;
};

// Reads the file at `path` whole.
//
// The file is opened non-blocking (a FIFO never stalls the read) and without
// following a link, unless the link is root's or the worker's user's and sits
// in a folder that only they can change (`folders.judge_link_folder`); then
// the link is followed. What is opened must be a regular file owned by root
// or the worker's user that others may not write, of at most `max_bytes` (at
// most `max_bytes` + 1 bytes are ever read).
//
// A file only the worker writes (and replaces whole) is read with
// `Links::Never`: a link in its place is refused.
enum class Links { FollowTrusted, Never };
[[nodiscard]] std::expected<TrustedFile, TrustedFileError> read_trusted_file(const std::filesystem::path& path,
                                                                          std::size_t max_bytes, Links links,
                                                                          uid_t worker,
                                                                          const TrustedFolders& folders);

// The error as the file operations' error: `NotFound` for a path with nothing
// there, else its whole text (the file, why and the fix).
[[nodiscard]] core::IoError as_io_error(const TrustedFileError& error);

}  // namespace tamber_worker::core
