#include "cache/entry_owner.hpp"

#include <array>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include "cache/staging_tree.hpp"

namespace tamber_worker::cache {

uid_t workers_uid_in(int folder) { return creation_owner(folder).value_or(::geteuid()); }

bool owned_by_worker(const struct stat& status, uid_t workers_uid) {
    return status.st_uid == ::geteuid() || status.st_uid == workers_uid;
}

bool workers_entry_in(int folder, const struct stat& status) {
    if (owned_by_worker(status, ::geteuid())) return true;
    // Only a file system that maps the worker's user to another gives its
    // own files another owner: learnt once per file system, since learning
    // it makes (and removes) a file in the folder.
    struct stat at {};
    if (::fstat(folder, &at) != 0) return false;
    static std::mutex mutex;
    static std::map<dev_t, uid_t> known;
    {
        const std::lock_guard lock(mutex);
        if (const auto found = known.find(at.st_dev); found != known.end()) return owned_by_worker(status, found->second);
    }
    const uid_t workers = workers_uid_in(folder);
    const std::lock_guard lock(mutex);
    known.emplace(at.st_dev, workers);
    return owned_by_worker(status, workers);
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
