#include "cache/name_moves.hpp"

#include <cerrno>
#include <optional>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tamber_worker::cache {

bool rename_between(int from_dir, const std::string& from, int to_dir, const std::string& to, unsigned flags) {
    return ::syscall(SYS_renameat2, from_dir, from.c_str(), to_dir, to.c_str(), flags) == 0;
}

std::optional<EntryIdentity> identity_at(int dir, const std::string& name) {
    struct stat status {};
    if (::fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return EntryIdentity::of(status);
}

NameMoveResult move_into_free_name(int from_dir, const std::string& from, int to_dir, const std::string& to,
                                   const EntryIdentity& moved) {
    if (!rename_between(from_dir, from, to_dir, to, RENAME_NOREPLACE)) {
        if (errno == EEXIST) return {NameMove::Taken, EEXIST};
        if (errno != EINVAL) return {NameMove::Failed, errno};
        // No flags here: the name is checked free, then renamed to plainly,
        // which replaces at most an empty folder put there meanwhile.
        struct stat present {};
        if (::fstatat(to_dir, to.c_str(), &present, AT_SYMLINK_NOFOLLOW) == 0) return {NameMove::Taken, EEXIST};
        if (errno != ENOENT) return {NameMove::Failed, errno};
        if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) != 0) {
            const int error = errno;
            if (error == EEXIST || error == ENOTEMPTY || error == ENOTDIR || error == EISDIR) {
                return {NameMove::Taken, error};
            }
            return {NameMove::Failed, error};
        }
    }
    // What the name holds now is what was moved, or the move counts as lost
    // to whoever took the name.
    if (identity_at(to_dir, to) != moved) return {NameMove::Taken, EEXIST};
    return {NameMove::Moved, 0};
}

}  // namespace tamber_worker::cache
