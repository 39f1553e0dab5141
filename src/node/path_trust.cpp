#include "node/path_trust.hpp"

#include <endian.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/unique_fd.hpp"

namespace tamber_worker::node {

namespace {

// As many links as the kernel follows in one lookup.
constexpr int kLinkLimit = 40;

bool owner_trusted(uid_t owner, uid_t worker) { return owner == 0 || owner == worker; }

std::string joined(const std::string& folder, std::string_view name) {
    return folder == "/" ? fmt::format("/{}", name) : fmt::format("{}/{}", folder, name);
}

// The names of a path in order; "." and empty names left out, ".." kept.
void push_front_names(std::deque<std::string>& pending, std::string_view path) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = std::min(path.find('/', start), path.size());
        const std::string_view name = path.substr(start, slash - start);
        if (!name.empty() && name != ".") names.emplace_back(name);
        start = slash + 1;
    }
    pending.insert(pending.begin(), names.begin(), names.end());
}

// An entry whose status cannot be read cannot be judged: not trusted.
UntrustedFolder unreadable(const std::string& entry) {
    return UntrustedFolder{.folder = entry,
                           .why = fmt::format("cannot be read: {}", std::generic_category().message(errno)),
                           .fix = fmt::format("make {} readable by the worker", entry)};
}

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
    if (writers->fix.find(fix) == std::string::npos) writers->fix += "; " + fix;
}

// Group and others by the mode bits (a folder without an access ACL).
std::optional<OtherWriters> mode_writers(const struct stat& status, const std::string& shown) {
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
    std::string buffer(kAclHeader + 32 * kAclEntry, '\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
        const ssize_t length = read(buffer.data(), buffer.size());
        if (length >= 0) {
            buffer.resize(static_cast<std::size_t>(length));
            return buffer;
        }
        if (errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP) return std::nullopt;
        if (errno == EBADF && !through_proc) {
            through_proc = true;
            continue;
        }
        if (errno != ERANGE) return std::unexpected(errno);
        const ssize_t needed = read(nullptr, 0);
        if (needed < 0) return std::unexpected(errno);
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
    if (acl.size() < kAclHeader || (acl.size() - kAclHeader) % kAclEntry != 0) return malformed("a torn entry");
    if (little32(acl.data()) != kAclVersion) return malformed("not version 2");
    struct Entry {
        std::uint16_t tag;
        std::uint16_t permissions;
        std::uint32_t id;
    };
    std::vector<Entry> entries;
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
    if (user_obj != 1 || group_obj != 1 || other != 1) return malformed("not one owner, group and other entry each");
    if (named && !mask) return malformed("named entries without a mask");
    // The mask bounds every entry but the owner's and others'.
    const std::uint16_t bound = mask.value_or(07);

    std::optional<OtherWriters> writers;
    for (const Entry& entry : entries) {
        switch (entry.tag) {
            case kAclUser:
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
                if (status.st_gid != 0 && (entry.permissions & bound & kAclWrite) != 0) {
                    add_writer(writers, fmt::format("is writable by group {}", status.st_gid),
                               fmt::format("chmod g-w {}", shown));
                }
                break;
            case kAclOther:
                if ((entry.permissions & kAclWrite) != 0) {
                    add_writer(writers, "is writable by others", fmt::format("chmod o-w {}", shown));
                }
                break;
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
    if (!*acl) return mode_writers(status, shown);
    return access_acl_writers(**acl, status, worker, shown);
}

std::string UntrustedFolder::text() const {
    const std::string status =
        status_known ? fmt::format(" (owner uid {}, group {}, mode {:04o})", owner, group, mode) : std::string();
    if (unusable) return fmt::format("{}{} {}; fix: {}", folder, status, why, fix);
    return fmt::format("{}{} {}: only root or the worker's user may change the folders on the path to a cache; fix: {}",
                       folder, status, why, fix);
}

namespace {

// The judgement of an entry opened as `fd` (negative: by its mode bits
// alone); with `owner_only`, whoever else may write it is not asked.
std::optional<UntrustedFolder> judge_entry(const std::string& entry, int fd, const struct stat& status, uid_t worker,
                                           bool owner_only = false) {
    UntrustedFolder judged{.folder = entry,
                           .status_known = true,
                           .owner = status.st_uid,
                           .group = status.st_gid,
                           .mode = static_cast<mode_t>(status.st_mode & 07777)};
    // Whoever owns an entry can change it (a folder's modes, a link's place).
    if (!owner_trusted(status.st_uid, worker)) {
        judged.why = fmt::format("is owned by uid {}", status.st_uid);
        judged.fix = fmt::format("chown {}root {}", S_ISLNK(status.st_mode) ? "-h " : "", entry);
        return judged;
    }
    if (!S_ISDIR(status.st_mode) || owner_only) return std::nullopt;
    // Sticky: others may add names but not rename or remove root's.
    if ((status.st_mode & S_ISVTX) != 0) return std::nullopt;
    auto writers = others_may_write(fd, status, worker, entry);
    if (!writers) return std::nullopt;
    judged.why = std::move(writers->why);
    judged.fix = fmt::format("{}, or chmod +t {}", writers->fix, entry);
    return judged;
}

// What is done with a part of the path that is not there, or not a folder.
enum class Missing {
    Accept,  // the path's judgement ends there: the worker makes the rest
    Refuse,
    Make,
};

// Makes of one missing name given up after (others removing what was made).
constexpr int kMakeAttempts = 16;

class Walk {
public:
    Walk(uid_t worker, Missing missing, LastFolder last = LastFolder::Judged)
        : worker_(worker), missing_(missing), last_(last) {}

    // From `/`.
    std::optional<UntrustedFolder> from_root() {
        reached_.clear();
        util::UniqueFd root;
        bool path_only = false;
        // Read when it may be, else passed through only.
        for (const int flags : {O_RDONLY | O_DIRECTORY | O_CLOEXEC, O_PATH | O_DIRECTORY | O_CLOEXEC}) {
            root.reset(::open("/", flags));
            path_only = (flags & O_PATH) != 0;
            if (root.valid() || errno != EACCES) break;
        }
        struct stat status {};
        if (!root.valid() || ::fstat(root.get(), &status) != 0) return unreadable("/");
        if (auto problem = judge_entry("/", root.get(), status, worker_)) return problem;
        reached_.push_back({std::move(root), "/", path_only});
        return std::nullopt;
    }

    // From a folder judged already (its descriptor duplicated).
    std::optional<UntrustedFolder> from(const JudgedFolder& folder) {
        reached_.clear();
        util::UniqueFd held(::fcntl(folder.fd.get(), F_DUPFD_CLOEXEC, 0));
        if (!held.valid()) return unreadable(folder.path.string());
        reached_.push_back({std::move(held), folder.path.string(), false});
        return std::nullopt;
    }

    // Walks the names of `path` from where the walk stands. Nothing when the
    // walk ended well: at the folder, or, when missing parts are accepted,
    // where the rest is missing or not a folder.
    std::optional<UntrustedFolder> walk(std::string_view path) {
        push_front_names(pending_, path);
        int makes = 0;
        while (!pending_.empty()) {
            const std::string name = std::move(pending_.front());
            pending_.pop_front();
            if (name == "..") {
                if (auto problem = up()) return problem;
                continue;
            }
            const Reached& here = reached_.back();
            const std::string entry = joined(here.path, name);
            bool path_only = false;
            util::UniqueFd fd(::openat(here.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!fd.valid() && (errno == ELOOP || errno == ENOTDIR || errno == EACCES)) {
                // A link, something that is not a folder, or a folder the
                // worker may only pass through: looked at, not opened.
                path_only = errno == EACCES;
                fd.reset(::openat(here.fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            }
            struct stat status {};
            if (!fd.valid() || ::fstat(fd.get(), &status) != 0) {
                if (errno != ENOENT) return unreadable(entry);
                if (missing_ == Missing::Accept) return finish_early();
                if (missing_ == Missing::Refuse) {
                    return UntrustedFolder{.folder = entry,
                                           .why = "does not exist",
                                           .fix = fmt::format("make the folder {} (mode 0755, owned by root)", entry),
                                           .unusable = true,
                                           .missing = true};
                }
                if (++makes > kMakeAttempts) {
                    errno = EAGAIN;
                    return cannot_make(entry);
                }
                // Made beneath the folder held and judged, then opened and judged as the rest.
                if (::mkdirat(here.fd.get(), name.c_str(), 0755) != 0 && errno != EEXIST) return cannot_make(entry);
                pending_.push_front(name);
                continue;
            }
            if (!S_ISDIR(status.st_mode) && !S_ISLNK(status.st_mode)) {
                // Not a folder: said where the path's use is judged.
                if (missing_ == Missing::Accept) return finish_early();
                return UntrustedFolder{.folder = entry,
                                       .status_known = true,
                                       .owner = status.st_uid,
                                       .group = status.st_gid,
                                       .mode = static_cast<mode_t>(status.st_mode & 07777),
                                       .why = "is not a folder",
                                       .fix = fmt::format("remove {} or choose another folder", entry),
                                       .unusable = true};
            }
            makes = 0;
            const bool last = S_ISDIR(status.st_mode) && pending_.empty();
            if (auto problem = judge_entry(entry, fd.get(), status, worker_,
                                           last && last_ == LastFolder::OthersMayWrite)) {
                return problem;
            }
            if (S_ISDIR(status.st_mode)) {
                reached_.push_back({std::move(fd), entry, path_only});
                continue;
            }
            if (++links_ > kLinkLimit) {
                return UntrustedFolder{.folder = entry,
                                       .why = fmt::format("leads through more than {} links", kLinkLimit),
                                       .fix = fmt::format("make {} lead to the cache through fewer links", entry)};
            }
            std::string target(PATH_MAX, '\0');
            const ssize_t length = ::readlinkat(fd.get(), "", target.data(), target.size());
            if (length < 0) return unreadable(entry);
            target.resize(static_cast<std::size_t>(length));
            // The target is walked from `/`, or from the link's own folder.
            if (target.starts_with('/')) {
                if (auto problem = from_root()) return problem;
            }
            push_front_names(pending_, target);
        }
        return std::nullopt;
    }

    // The folder the walk ended at, readable.
    std::expected<JudgedFolder, UntrustedFolder> folder() {
        Reached& last = reached_.back();
        if (last.path_only) {
            errno = EACCES;
            return std::unexpected(unreadable(last.path));
        }
        return JudgedFolder{std::move(last.fd), last.path};
    }

private:
    struct Reached {
        util::UniqueFd fd;
        std::string path;
        bool path_only = false;  // an O_PATH descriptor: passed through, not read
    };

    // "..": back to the folder before, as the kernel's lookup does (never
    // above `/`). Above the folder a walk started from, its parent is
    // opened through the descriptor and judged; at `/` (its own parent) the
    // walk stays.
    std::optional<UntrustedFolder> up() {
        if (reached_.size() > 1) {
            reached_.pop_back();
            return std::nullopt;
        }
        const Reached& here = reached_.back();
        std::string above = std::filesystem::path(here.path).parent_path().string();
        if (above.empty()) above = "/";
        util::UniqueFd fd(::openat(here.fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat status {};
        struct stat current {};
        if (!fd.valid() || ::fstat(fd.get(), &status) != 0 || ::fstat(here.fd.get(), &current) != 0) {
            return unreadable(above);
        }
        if (status.st_dev == current.st_dev && status.st_ino == current.st_ino) return std::nullopt;
        if (auto problem = judge_entry(above, fd.get(), status, worker_)) return problem;
        reached_.back() = {std::move(fd), above, false};
        return std::nullopt;
    }

    std::optional<UntrustedFolder> finish_early() {
        pending_.clear();
        return std::nullopt;
    }

    static UntrustedFolder cannot_make(const std::string& entry) {
        return UntrustedFolder{.folder = entry,
                               .why = fmt::format("cannot be made: {}", std::generic_category().message(errno)),
                               .fix = fmt::format("make the folder {} (mode 0755, owned by root)", entry),
                               .unusable = true};
    }

    uid_t worker_;
    Missing missing_;
    LastFolder last_;
    // The folders reached so far, the first one at the start.
    std::vector<Reached> reached_;
    std::deque<std::string> pending_;
    int links_ = 0;
};

std::filesystem::path whole_path(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path whole = std::filesystem::absolute(path, error);
    return error ? path : whole;
}

bool plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<UntrustedFolder> judge_path_entry(const std::string& entry, const struct stat& status, uid_t worker) {
    return judge_entry(entry, -1, status, worker);
}

std::optional<UntrustedFolder> path_trust_problem(const std::filesystem::path& path, uid_t worker) {
    Walk walk(worker, Missing::Accept);
    if (auto problem = walk.from_root()) return problem;
    return walk.walk(whole_path(path).native());
}

std::expected<JudgedFolder, UntrustedFolder> open_judged_folder(const std::filesystem::path& path, MakeMissing make,
                                                                uid_t worker) {
    Walk walk(worker, make == MakeMissing::Yes ? Missing::Make : Missing::Refuse);
    if (auto problem = walk.from_root()) return std::unexpected(std::move(*problem));
    if (auto problem = walk.walk(whole_path(path).native())) return std::unexpected(std::move(*problem));
    return walk.folder();
}

std::expected<JudgedFolder, UntrustedFolder> open_judged_child(const JudgedFolder& parent, std::string_view name,
                                                               MakeMissing make, uid_t worker, LastFolder last) {
    if (!plain_name(name)) {
        return std::unexpected(UntrustedFolder{
            .folder = joined(parent.path.string(), name),
            .why = "is not one entry name",
            .fix = "name one folder",
            .unusable = true});
    }
    Walk walk(worker, make == MakeMissing::Yes ? Missing::Make : Missing::Refuse, last);
    if (auto problem = walk.from(parent)) return std::unexpected(std::move(*problem));
    if (auto problem = walk.walk(name)) return std::unexpected(std::move(*problem));
    return walk.folder();
}

}  // namespace tamber_worker::node
