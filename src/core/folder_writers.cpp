/*
 * Decides whether anyone besides root and the worker's user can change an entry, and words the
 * reason together with a command that ends it. `judge_trusted_entry` looks at the owner first,
 * lets links and sticky folders pass, and leaves the rest to `others_may_write`. That function
 * decodes the access ACL read through the descriptor, or uses the mode bits when there is no
 * descriptor or no ACL. An empty optional means no other writer was found; an ACL that cannot be
 * read or decoded is answered as a writer.
 */
#include "core/folder_writers.hpp"

#include <endian.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tamber_worker::core {

namespace {

// The access ACL's attribute, and its format (the kernel's posix_acl_xattr).
constexpr const char* kAccessAcl = "system.posix_acl_access";
constexpr std::uint32_t kAclVersion = 2;
constexpr std::size_t kAclHeader = 4;
constexpr std::size_t kAclEntry = 8;
constexpr std::uint16_t kAclUserObj = 0x01;
constexpr std::uint16_t kAclUser = 0x02;
constexpr std::uint16_t kAclGroupObj = 0x04;
constexpr std::uint16_t kAclGroup = 0x08;
constexpr std::uint16_t kAclMask = 0x10;
constexpr std::uint16_t kAclOther = 0x20;
constexpr std::uint16_t kAclWrite = 02;
// More entries than any ACL a file system keeps (ext4 stores at most ~500).
constexpr std::size_t kAclEntryLimit = 65536;

// Copied out rather than read through a cast pointer, since the bytes of a string view need not be
// aligned for the integer.
std::uint16_t little16(const char* at) {
    std::uint16_t value = 0;
    std::memcpy(&value, at, sizeof value);
    return le16toh(value);
}

std::uint32_t little32(const char* at) {
    std::uint32_t value = 0;
    std::memcpy(&value, at, sizeof value);
    return le32toh(value);
}

// Several writers in one answer: every reason, and every fix.
void add_writer(std::optional<OtherWriters>& writers, std::string why, std::string fix) {
    if (!writers) {
        writers = OtherWriters{std::move(why), std::move(fix)};
        return;
    }
    writers->why += " and " + why;
    // A command already in the text is not added a second time, while the reasons are always
    // joined.
    if (writers->fix.find(fix) == std::string::npos) writers->fix += "; " + fix;
}

// Group and others by the mode bits (a folder without an access ACL).
std::optional<OtherWriters> mode_writers(const struct stat& status, const std::string& shown) {
    // Group 0 counts as root: mode 0775 with gid 0 has no other writer, with gid 100 it has one.
    const bool by_group = (status.st_mode & S_IWGRP) != 0 && status.st_gid != 0;
    const bool by_others = (status.st_mode & S_IWOTH) != 0;
    if (!by_group && !by_others) return std::nullopt;
    OtherWriters writers;
    if (by_group && by_others) {
        writers.why = fmt::format("is writable by group {} and by others", status.st_gid);
    } else if (by_group) {
        writers.why = fmt::format("is writable by group {}", status.st_gid);
    } else {
        writers.why = "is writable by others";
    }
    // Only the classes that were found are named: 0777 with gid 100 gives "go", with gid 0 just
    // "o".
    const std::string_view who = by_group && by_others ? "go" : by_group ? "g" : "o";
    writers.fix = fmt::format("chmod {}-w {}", who, shown);
    return writers;
}

// The access ACL of the folder `fd`: none when it has none (or its file
// system keeps none); an errno when it cannot be read.
std::expected<std::optional<std::string>, int> read_access_acl(int fd) {
    // An O_PATH descriptor reads no attribute itself; its /proc name is the
    // same inode, not a lookup of the folder's path.
    const std::string by_proc = fmt::format("/proc/self/fd/{}", fd);
    bool through_proc = false;
    const auto read = [&](char* into, std::size_t size) {
        return through_proc ? ::getxattr(by_proc.c_str(), kAccessAcl, into, size)
                            : ::fgetxattr(fd, kAccessAcl, into, size);
    };
    // Room for 32 entries, 4 + 32 * 8 = 260 bytes, so that a usual ACL needs a single read; a
    // longer one comes back as ERANGE.
    std::string buffer(kAclHeader + 32 * kAclEntry, '\0');
    // One round may go to the switch to /proc and another to growing the buffer. The others allow
    // for an ACL that grows between the size query and the next read; after four rounds the answer
    // is EAGAIN.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const ssize_t length = read(buffer.data(), buffer.size());
        if (length >= 0) {
            buffer.resize(static_cast<std::size_t>(length));
            return buffer;
        }
        if (errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP) return std::nullopt;
        // The switch happens once: a second EBADF, now through /proc, falls through to the error
        // return below.
        if (errno == EBADF && !through_proc) {
            through_proc = true;
            continue;
        }
        if (errno != ERANGE) return std::unexpected(errno);
        // With size 0 the call stores nothing and returns the attribute's present length.
        const ssize_t needed = read(nullptr, 0);
        if (needed < 0) return std::unexpected(errno);
        // Checked before the buffer is allocated, so a reported length cannot ask for more than 4
        // + 65536 * 8 = 524292 bytes.
        if (static_cast<std::size_t>(needed) > kAclHeader + kAclEntryLimit * kAclEntry) return std::unexpected(E2BIG);
        buffer.assign(static_cast<std::size_t>(needed), '\0');
    }
    return std::unexpected(EAGAIN);
}

}  // namespace

std::optional<OtherWriters> access_acl_writers(std::string_view acl, const struct stat& status, uid_t worker,
                                               const std::string& shown) {
    const auto malformed = [&shown](std::string_view what) {
        return OtherWriters{fmt::format("has an access ACL that cannot be judged ({})", what),
                            fmt::format("setfacl -b {}", shown)};
    };
    // 28 bytes are the header and three whole entries; 30 bytes leave 2 over and are refused. This
    // check also keeps the reads in the loop below within the view.
    if (acl.size() < kAclHeader || (acl.size() - kAclHeader) % kAclEntry != 0) return malformed("a torn entry");
    if (little32(acl.data()) != kAclVersion) return malformed("not version 2");
    struct Entry {
        std::uint16_t tag;
        std::uint16_t permissions;
        std::uint32_t id;
    };
    std::vector<Entry> entries;
    // Optional rather than 0, because a missing mask bounds nothing while a mask of 0 takes away
    // every permission it applies to.
    std::optional<std::uint16_t> mask;
    int user_obj = 0;
    int group_obj = 0;
    int other = 0;
    bool named = false;
    for (std::size_t at = kAclHeader; at < acl.size(); at += kAclEntry) {
        const Entry entry{little16(acl.data() + at), little16(acl.data() + at + 2), little32(acl.data() + at + 4)};
        switch (entry.tag) {
            case kAclUserObj: ++user_obj; break;
            case kAclGroupObj: ++group_obj; break;
            case kAclOther: ++other; break;
            case kAclUser:
            case kAclGroup: named = true; break;
            case kAclMask:
                if (mask) return malformed("two masks");
                mask = entry.permissions;
                break;
            default: return malformed(fmt::format("an entry of tag {:#x}", entry.tag));
        }
        entries.push_back(entry);
    }
    // Judged only after the loop, since the counts and the mask are complete only then, whatever
    // order the entries came in.
    if (user_obj != 1 || group_obj != 1 || other != 1) return malformed("not one owner, group and other entry each");
    if (named && !mask) return malformed("named entries without a mask");
    // The mask bounds every entry but the owner's and others'.
    const std::uint16_t bound = mask.value_or(07);

    std::optional<OtherWriters> writers;
    for (const Entry& entry : entries) {
        switch (entry.tag) {
            case kAclUser:
                // Permissions 06 under a mask of 04 come to 04, which has no write bit, so that
                // user is not reported; under a mask of 06 it is.
                if (entry.id != 0 && entry.id != worker && (entry.permissions & bound & kAclWrite) != 0) {
                    add_writer(writers, fmt::format("gives uid {} write through its ACL", entry.id),
                               fmt::format("setfacl -x u:{} {}", entry.id, shown));
                }
                break;
            case kAclGroup:
                if (entry.id != 0 && (entry.permissions & bound & kAclWrite) != 0) {
                    add_writer(writers, fmt::format("gives group {} write through its ACL", entry.id),
                               fmt::format("setfacl -x g:{} {}", entry.id, shown));
                }
                break;
            case kAclGroupObj:
                // The entry is used and not `st_mode`, whose group bits show the mask when an ACL
                // has one. The entry carries no group id of its own, so the id comes from
                // `status`.
                if (status.st_gid != 0 && (entry.permissions & bound & kAclWrite) != 0) {
                    add_writer(writers, fmt::format("is writable by group {}", status.st_gid),
                               fmt::format("chmod g-w {}", shown));
                }
                break;
            case kAclOther:
                // The mask is left out here: others with 02 can write even under a mask of 0.
                if ((entry.permissions & kAclWrite) != 0) {
                    add_writer(writers, "is writable by others", fmt::format("chmod o-w {}", shown));
                }
                break;
            // The owner's entry is passed over, as the owner is judged by the caller, and the mask
            // is already in `bound`.
            default: break;
        }
    }
    return writers;
}

std::optional<OtherWriters> others_may_write(int fd, const struct stat& status, uid_t worker, const std::string& shown) {
    if (fd < 0) return mode_writers(status, shown);
    const auto acl = read_access_acl(fd);
    if (!acl) {
        return OtherWriters{fmt::format("has an access ACL that cannot be read: {}", std::generic_category().message(acl.error())),
                            fmt::format("make the ACL of {} readable, or setfacl -b {}", shown, shown)};
    }
    // The outer value is the success of the read, the inner one the presence of an ACL; without
    // one the mode bits are the whole answer.
    if (!*acl) return mode_writers(status, shown);
    return access_acl_writers(**acl, status, worker, shown);
}

std::optional<OtherWriters> judge_trusted_entry(int fd, const struct stat& status, uid_t worker,
                                               const std::string& shown) {
    const bool link = S_ISLNK(status.st_mode);
    // Whoever owns an entry can change it (a folder's modes, a link's place, a file's content).
    if (status.st_uid != 0 && status.st_uid != worker) {
        // Without `-h`, chown would change the link's target and leave the link's own owner as it
        // was.
        return OtherWriters{.why = fmt::format("is owned by uid {}", status.st_uid),
                            .fix = fmt::format("chown {}root {}", link ? "-h " : "", shown),
                            .owner = true};
    }
    if (link) return std::nullopt;
    // Asked for folders only: a regular file with the sticky bit still goes through the full
    // check.
    if (S_ISDIR(status.st_mode) && (status.st_mode & S_ISVTX) != 0) return std::nullopt;
    return others_may_write(fd, status, worker, shown);
}

}  // namespace tamber_worker::core
