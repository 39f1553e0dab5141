// An access ACL written as the kernel keeps it (the "system.posix_acl_access"
// attribute: version 2, then {tag, permissions, id} entries, little-endian),
// so a test gives another user write to a folder with setxattr alone.
#pragma once

#include <endian.h>
#include <sys/types.h>
#include <sys/xattr.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace tamber_worker::testing {

// user::rwx, user:<user>:rwx, group::r-x, mask::rwx, other::r-x.
inline std::string acl_giving_write_to(uid_t user) {
    std::string bytes;
    const auto put = [&bytes](auto value) { bytes.append(reinterpret_cast<const char*>(&value), sizeof value); };
    put(htole32(std::uint32_t{2}));
    const std::uint32_t none = 0xffffffff;
    const struct {
        std::uint16_t tag;
        std::uint16_t permissions;
        std::uint32_t id;
    } entries[] = {{0x01, 7, none}, {0x02, 7, user}, {0x04, 5, none}, {0x10, 7, none}, {0x20, 5, none}};
    for (const auto& entry : entries) {
        put(htole16(entry.tag));
        put(htole16(entry.permissions));
        put(htole32(entry.id));
    }
    return bytes;
}

// Whether the ACL went on (false where the file system keeps no ACLs).
inline bool give_write_through_acl(const std::filesystem::path& folder, uid_t user) {
    const std::string bytes = acl_giving_write_to(user);
    return ::setxattr(folder.c_str(), "system.posix_acl_access", bytes.data(), bytes.size(), 0) == 0;
}

}  // namespace tamber_worker::testing
