#include "cache/entry_owner.hpp"

#include <array>

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include "cache/staging_tree.hpp"

namespace tamber_worker::cache {

uid_t workers_uid_in(int folder) { return creation_owner(folder).value_or(::geteuid()); }

bool owned_by_worker(const struct stat& status, uid_t workers_uid) {
    return status.st_uid == ::geteuid() || status.st_uid == workers_uid;
}

std::string owner_text(uid_t uid) {
    std::array<char, 4096> buffer{};
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr) {
        return fmt::format("uid {} ({})", uid, found->pw_name);
    }
    return fmt::format("uid {}", uid);
}

}  // namespace tamber_worker::cache
