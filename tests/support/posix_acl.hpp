// An access ACL written as the kernel keeps it (the "system.posix_acl_access"
// attribute: version 2, then {tag, permissions, id} entries, little-endian),
// so a test gives another user write to a folder with setxattr alone.
#pragma once

#include <endian.h>
#include <sys/types.h>
#include <sys/xattr.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>

namespace tamber_worker::testing {

// One entry of an ACL: tag, permissions, id (none for the entries that name
// no one).
struct AclEntry {
    std::uint16_t tag;
    std::uint16_t permissions;
    std::uint32_t id = 0xffffffff;
};
inline constexpr std::uint16_t kAclUserObj = 0x01, kAclUser = 0x02, kAclGroupObj = 0x04, kAclGroup = 0x08,
                               kAclMask = 0x10, kAclOther = 0x20;

// The bytes of an ACL attribute with these entries, in this order.
inline std::string acl_bytes(std::initializer_list<AclEntry> entries, std::uint32_t version = 2) {
    std::string bytes;
    const auto put = [&bytes](auto value) { bytes.append(reinterpret_cast<const char*>(&value), sizeof value); };
    put(htole32(version));
    for (const AclEntry& entry : entries) {
        put(htole16(entry.tag));
        put(htole16(entry.permissions));
        put(htole32(entry.id));
    }
    return bytes;
}

// user::rwx, user:<user>:rwx, group::r-x, mask::rwx, other::r-x.
inline std::string acl_giving_write_to(uid_t user) {
    return acl_bytes({{kAclUserObj, 7}, {kAclUser, 7, user}, {kAclGroupObj, 5}, {kAclMask, 7}, {kAclOther, 5}});
}

// Whether `bytes` went on as the attribute `which` of `folder`.
inline bool set_acl(const std::filesystem::path& folder, const std::string& bytes,
                    const char* which = "system.posix_acl_access") {
    return ::setxattr(folder.c_str(), which, bytes.data(), bytes.size(), 0) == 0;
}

// Whether the ACL went on (false where the file system keeps no ACLs).
inline bool give_write_through_acl(const std::filesystem::path& folder, uid_t user) {
    return set_acl(folder, acl_giving_write_to(user));
}

}  // namespace tamber_worker::testing
