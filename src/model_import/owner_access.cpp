/*
 * Judges who besides the worker could have changed a source path, and reads or removes source
 * files with those users' rights. PathJudge walks a path and collects its choosers, and TreeAccess
 * then acts as the worker, as one other user, or as several who must all reach the same file. To
 * act as another user, OwnerChild forks a process that drops to that user's credentials and serves
 * one request at a time over a socket, passing opened descriptors back. Once a child is ended for
 * not answering or for a stop, later requests fail at once with the reason recorded then.
 */
#include "model_import/owner_access.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/openat2.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <thread>

#include <fmt/format.h>

#include "cache/source_tree.hpp"
#include "cache/tree_removal.hpp"
#include "model_import/fs_walk.hpp"
#include "model_import/source_reads.hpp"
#include "node/path_trust.hpp"
#include "util/descriptor_passing.hpp"

namespace tamber_worker::model_import {

namespace {

// Root and the worker's own effective user do not count as someone else. An entry owned by either
// still has its write permissions judged.
bool worker_user(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// What the parent hands the child before the fork: nothing in the child
// allocates (the parent's other threads may have held the allocator's lock).
struct Credentials {
    // These defaults apply when no account entry is found: the child then runs with the asked uid,
    // the unprivileged gid and no supplementary groups.
    uid_t uid = kUnprivilegedUid;
    gid_t gid = kUnprivilegedUid;
    std::vector<gid_t> groups;
};

// Runs in the parent before the fork, since the account lookups may allocate memory and take
// locks.
Credentials credentials_of(uid_t uid) {
    Credentials credentials;
    credentials.uid = uid;
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return credentials;
    credentials.gid = entry.pw_gid;
    int count = 32;
    credentials.groups.resize(static_cast<std::size_t>(count));
    // When the list is too short the call fails and stores the needed count. For a user in 40
    // groups the first call fails with 32 places, the list grows to 40, and the second call fills
    // it. If that fails too, the child gets no supplementary groups.
    if (::getgrouplist(entry.pw_name, entry.pw_gid, credentials.groups.data(), &count) < 0) {
        credentials.groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(entry.pw_name, entry.pw_gid, credentials.groups.data(), &count) < 0) count = 0;
    }
    credentials.groups.resize(static_cast<std::size_t>(count));
    return credentials;
}

// The first byte of a request names the operation. The flags follow as a 32-bit integer, then the
// relative path without a terminator.
constexpr char kOpen = 'o';
constexpr char kRemoveFile = 'u';
constexpr char kRemoveFolder = 'd';
constexpr std::size_t kHeader = 1 + sizeof(std::int32_t);

// ---- the child: system calls only --------------------------------------

void send_reply(int socket, std::int32_t error, int fd) {
    (void)util::send_with_descriptor(socket, &error, sizeof error, fd);
}

// One component: not empty, ".", ".." nor holding a "/".
bool plain_component(const char* name, std::size_t length) {
    // Refusing these names keeps every step inside the base: an empty name comes from a leading,
    // trailing or doubled slash, and ".." would climb out.
    if (length == 0 || length > NAME_MAX) return false;
    if (length == 1 && name[0] == '.') return false;
    return !(length == 2 && name[0] == '.' && name[1] == '.');
}

// Opens `relative` beneath `base` without following any link, one component
// at a time; -1 with errno set on failure.
int open_by_components(int base, char* relative, int flags) {
    // `at` is the folder reached so far. Each step closes the previous one, but never `base`,
    // which belongs to the caller and serves later requests.
    int at = base;
    char* name = relative;
    for (;;) {
        char* slash = std::strchr(name, '/');
        const std::size_t length = slash == nullptr ? std::strlen(name) : static_cast<std::size_t>(slash - name);
        if (!plain_component(name, length)) {
            if (at != base) ::close(at);
            errno = EINVAL;
            return -1;
        }
        if (slash == nullptr) {
            const int opened = ::openat(at, name, flags | O_NOFOLLOW | O_CLOEXEC);
            // The close may change errno, and the caller reports errno as the answer, so it is
            // saved around the close.
            const int saved = errno;
            if (at != base) ::close(at);
            errno = saved;
            return opened;
        }
        *slash = '\0';
        // The path is cut at the slash for this one call and restored straight after, so the
        // caller's buffer is unchanged on return. For "a/b/c", "a" and "b" are opened as folders
        // and "c" with the requested flags.
        const int next = ::openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int saved = errno;
        *slash = '/';
        if (at != base) ::close(at);
        if (next < 0) {
            // A link where a folder was: refused as a link, never followed.
            errno = saved == ENOTDIR ? ELOOP : saved;
            return -1;
        }
        at = next;
        name = slash + 1;
    }
}

int open_beneath(int base, char* relative, int flags) {
    // The base itself, reopened with the user's rights.
    if (relative[0] == '.' && relative[1] == '\0') return ::openat(base, ".", flags | O_CLOEXEC);
    // Checked ahead of the system call, which would accept "." and doubled slashes, so both ways
    // of opening take the same set of names.
    for (const char* name = relative;;) {
        const char* slash = std::strchr(name, '/');
        const std::size_t length = slash == nullptr ? std::strlen(name) : static_cast<std::size_t>(slash - name);
        if (!plain_component(name, length)) {
            errno = EINVAL;
            return -1;
        }
        if (slash == nullptr) break;
        name = slash + 1;
    }
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    // The kernel refuses a path that leaves the base or passes through any link, in the middle as
    // well as at the end. O_NOFOLLOW alone would cover only the last component.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long opened = ::syscall(SYS_openat2, base, relative, &how, sizeof how);
    // Only a kernel without openat2 leads to the walk by components. Any other error is the answer
    // itself and must not be retried another way.
    if (opened >= 0 || errno != ENOSYS) return static_cast<int>(opened);
    return open_by_components(base, relative, flags);
}

// Removal needs the folder above the entry. "a/b/c" opens "a/b" beneath the base and unlinks "c"
// there, and a path without a slash is unlinked directly in the base.
int remove_beneath(int base, char* relative, bool folder) {
    char* last = std::strrchr(relative, '/');
    int parent = base;
    const char* name = relative;
    if (last != nullptr) {
        *last = '\0';
        parent = open_beneath(base, relative, O_PATH | O_DIRECTORY);
        *last = '/';
        if (parent < 0) return -1;
        name = last + 1;
    }
    // The parent path was checked by open_beneath, but the last name was not. This also refuses
    // ".", so the base cannot be removed here.
    if (!plain_component(name, std::strlen(name))) {
        if (parent != base) ::close(parent);
        errno = EINVAL;
        return -1;
    }
    const int removed = ::unlinkat(parent, name, folder ? AT_REMOVEDIR : 0);
    const int saved = errno;
    if (parent != base) ::close(parent);
    errno = saved;
    return removed;
}

// Keeps only the socket (moved to 3 or above) and /dev/null as descriptors
// 0-2: nothing of the worker's (its log, its terminal) is left to the user.
// The socket, or -1 when that fails.
int keep_only_socket(int socket) {
    // The standard descriptors are about to be replaced by /dev/null, so a socket numbered 0 to 2
    // must move up first or it would be overwritten.
    if (socket < 3) socket = ::fcntl(socket, F_DUPFD_CLOEXEC, 3);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (socket < 0 || null < 0) return -1;
    for (int standard = 0; standard < 3; ++standard) {
        if (standard != null && ::dup2(null, standard) != standard) return -1;
    }
    // With the socket at 3 there is nothing between it and the standard descriptors. The range
    // would run from 3 to 2, which the kernel rejects, so the call is skipped.
    if (socket > 3) ::syscall(SYS_close_range, 3U, static_cast<unsigned>(socket - 1), 0U);
    ::syscall(SYS_close_range, static_cast<unsigned>(socket + 1), ~0U, 0U);
    return socket;
}

// Never returns: the forked copy must not run on into the parent's code or its destructors, so
// each way out is _exit. Every setup step from the first prctl on reports its errno before
// leaving, and the parent's start reads that as the first reply.
[[noreturn]] void run_child(int socket, const char* base, const Credentials& credentials, dev_t device, ino_t inode) {
    socket = keep_only_socket(socket);
    if (socket < 0) ::_exit(1);
    // Nothing it could run gains rights (the worker never makes it exec).
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        send_reply(socket, errno, -1);
        ::_exit(1);
    }
    // Raw calls: the child has one thread, whose credentials are the process's.
    if (::syscall(SYS_setgroups, credentials.groups.size(), credentials.groups.data()) != 0 ||
        ::syscall(SYS_setresgid, credentials.gid, credentials.gid, credentials.gid) != 0 ||
        ::syscall(SYS_setresuid, credentials.uid, credentials.uid, credentials.uid) != 0) {
        send_reply(socket, errno, -1);
        ::_exit(1);
    }
    // Cleared by the change of credentials; set again as that user.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::prctl(PR_SET_DUMPABLE, 0);
    // Opened only after the credentials changed, so the user's own search rights decide whether
    // the base can be reached at all.
    const int held = ::open(base, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (held < 0) {
        send_reply(socket, errno, -1);
        ::_exit(1);
    }
    struct stat status {};
    // The name may lead to another folder by now. Device and inode must equal those the caller
    // inspected, or the start fails with ESTALE.
    if (::fstat(held, &status) != 0 || status.st_dev != device || status.st_ino != inode) {
        send_reply(socket, ESTALE, -1);
        ::_exit(1);
    }
    // A zero error without a descriptor tells the parent that the child is ready to serve.
    send_reply(socket, 0, -1);
    // Room for the 5-byte header, the longest path and a terminator. One byte is held back from
    // recv so that the terminator always fits.
    char buffer[kHeader + PATH_MAX + 1];
    for (;;) {
        const ssize_t got = ::recv(socket, buffer, sizeof buffer - 1, 0);
        if (got < 0 && errno == EINTR) continue;
        // Zero means that the parent's end is shut. The child then has nobody left to serve and
        // ends.
        if (got <= 0) ::_exit(0);
        // A message of 5 bytes or fewer holds no path.
        if (static_cast<std::size_t>(got) <= kHeader) {
            send_reply(socket, EINVAL, -1);
            continue;
        }
        buffer[got] = '\0';
        std::int32_t flags = 0;
        std::memcpy(&flags, buffer + 1, sizeof flags);
        char* relative = buffer + kHeader;
        // A zero byte inside the path would make the system calls see a shorter path than the one
        // sent, so the two lengths must agree.
        if (std::strlen(relative) != static_cast<std::size_t>(got) - kHeader) {
            send_reply(socket, EINVAL, -1);
            continue;
        }
        if (buffer[0] == kOpen) {
            const int opened = open_beneath(held, relative, flags);
            send_reply(socket, opened < 0 ? errno : 0, opened);
            // The message carries its own reference to the open file, so the child drops its copy
            // or it would collect one descriptor per request.
            if (opened >= 0) ::close(opened);
        } else if (buffer[0] == kRemoveFile || buffer[0] == kRemoveFolder) {
            const int removed = remove_beneath(held, relative, buffer[0] == kRemoveFolder);
            send_reply(socket, removed < 0 ? errno : 0, -1);
        } else {
            send_reply(socket, EINVAL, -1);
        }
    }
}

}  // namespace

// ---- the parent's end ---------------------------------------------------

class OwnerChild {
public:
    // Forks the child and waits for its first reply. A setup error of the child is returned here,
    // whereas a child ended for silence or a stop still yields a handle, so that its reason can be
    // asked for later. On an error return after the fork the destructor of `made` reaps the child.
    static std::expected<std::unique_ptr<OwnerChild>, int> start(const fs::path& base, uid_t uid,
                                                                 const struct stat& identity, OwnerWait wait) {
        const Credentials credentials = credentials_of(uid);
        int ends[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return std::unexpected(errno);
        util::UniqueFd mine(ends[0]);
        util::UniqueFd theirs(ends[1]);
        // Made before the fork, because turning the path into text allocates.
        const std::string base_text = base.string();
        const pid_t child = ::fork();
        if (child < 0) return std::unexpected(errno);
        if (child == 0) run_child(theirs.get(), base_text.c_str(), credentials, identity.st_dev, identity.st_ino);
        // With the parent's copy of the child's end closed, the death of the child shows up as end
        // of file on the socket instead of a silent wait.
        theirs.reset();
        auto made = std::unique_ptr<OwnerChild>(new OwnerChild(child, std::move(mine), std::move(wait)));
        // A child that left its start unanswered is ended already: the handle
        // fails every request, saying so.
        auto ready = made->receive();
        if (!ready && made->ended() == 0) return std::unexpected(ready.error());
        return made;
    }

    OwnerChild(const OwnerChild&) = delete;
    OwnerChild& operator=(const OwnerChild&) = delete;
    ~OwnerChild() {
        // A process forked meanwhile may hold a copy of this end: the socket
        // itself is shut, and the child, idle between requests, ended.
        (void)::shutdown(socket_.get(), SHUT_RDWR);
        socket_.reset();
        (void)::kill(pid_, SIGKILL);
        // Killed, a process ends as soon as it leaves the kernel; one held
        // there longer (in a file system that does not answer) is reaped on
        // a thread of its own, never waited for by whoever drops the handle.
        int status = 0;
        pid_t reaped = -1;
        // Looks up to 20 times, about 1 ms apart, so dropping a handle normally blocks for some 20
        // ms at most. A result other than 0 means the child was reaped or cannot be waited for,
        // and the loop stops.
        for (int look = 0; look < 20; ++look) {
            do {
                reaped = ::waitpid(pid_, &status, WNOHANG);
            } while (reaped < 0 && errno == EINTR);
            if (reaped != 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (reaped == 0) {
            // The pid is captured by value because the OwnerChild is gone by the time this thread
            // finishes waiting.
            std::thread([pid = pid_] {
                int ended = 0;
                while (::waitpid(pid, &ended, 0) < 0 && errno == EINTR) {
                }
            }).detach();
        }
    }

    // Sends one request and waits for its reply. An open of "a/b" is 8 bytes: the letter, 4 bytes
    // of flags and 3 bytes of path. The socket type keeps message boundaries, so no length needs
    // to be sent.
    std::expected<util::UniqueFd, int> ask(char operation, int flags, std::string_view relative) {
        if (relative.size() > PATH_MAX || relative.find('\0') != std::string_view::npos) {
            return std::unexpected(ENAMETOOLONG);
        }
        std::string message(kHeader, '\0');
        message[0] = operation;
        const std::int32_t value = flags;
        std::memcpy(message.data() + 1, &value, sizeof value);
        message.append(relative);
        // Held from the send until the reply is read. Replies carry no request number, so two
        // threads overlapping here could take each other's descriptor.
        const std::lock_guard lock(mutex_);
        // Tested under the lock, so a caller that queued behind the request that ended the child
        // gets the recorded reason instead of waiting out a limit of its own.
        if (const int reason = ended_.load(); reason != 0) return std::unexpected(reason);
        ssize_t sent = -1;
        do {
            // The child takes one request at a time, so the socket has room
            // for this one unless the child stopped taking them.
            sent = ::send(socket_.get(), message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (sent < 0 && errno == EINTR);
        // A full socket means that the child no longer takes requests, which is treated like an
        // answer that never came: the child is ended with ETIMEDOUT.
        if (sent < 0) return std::unexpected(errno == EAGAIN ? end(ETIMEDOUT) : errno);
        return receive();
    }

    // ETIMEDOUT when the child left a request unanswered past the limit,
    // ECANCELED when a wait for it was stopped (it was ended then); 0 while
    // it serves.
    [[nodiscard]] int ended() const { return ended_.load(); }

private:
    OwnerChild(pid_t pid, util::UniqueFd socket, OwnerWait wait)
        : pid_(pid), socket_(std::move(socket)), wait_(std::move(wait)) {}

    // Ends the child for `reason` (a stopped one too): no later request waits.
    int end(int reason) {
        int expected = 0;
        // Only the first reason is stored. If a stop already recorded ECANCELED, a later ETIMEDOUT
        // leaves it in place, and the caller gets the stored value back.
        ended_.compare_exchange_strong(expected, reason);
        (void)::shutdown(socket_.get(), SHUT_RDWR);
        (void)::kill(pid_, SIGKILL);
        return ended_.load();
    }

    // Until the child's answer can be read: ETIMEDOUT past the limit,
    // ECANCELED on the operation's stop or the worker's shutdown.
    std::expected<void, int> await_answer() const {
        using Clock = std::chrono::steady_clock;
        constexpr std::chrono::milliseconds kLook{100};
        // The limit runs anew for each request, not over the life of the child.
        const Clock::time_point deadline = Clock::now() + wait_.limit;
        for (;;) {
            // Rounded up, so that a rest below one millisecond still sleeps instead of becoming a
            // zero timeout that spins until the deadline.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd ready{socket_.get(), POLLIN, 0};
            // Sleeps in slices of at most 100 ms so that a stop is noticed soon. With 250 ms left
            // the waits are 100, 100 and 50 ms.
            const int polled = ::poll(&ready, 1, static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), kLook).count()));
            if (polled > 0) return {};
            if (polled < 0 && errno != EINTR) return std::unexpected(errno);
            // Tested before the deadline, so a stop that coincides with the limit is reported as
            // cancelled and not as a timeout.
            if ((wait_.stopped && wait_.stopped()) || cache::stopping_for_shutdown()) return std::unexpected(ECANCELED);
            if (Clock::now() >= deadline) return std::unexpected(ETIMEDOUT);
        }
    }

    // The child's answer: its errno, and the descriptor it opened.
    std::expected<util::UniqueFd, int> receive() {
        if (auto answered = await_answer(); !answered) {
            // After either of these the reply could still arrive later and be taken for the answer
            // to the next request, so the child is ended and not used again.
            if (answered.error() == ETIMEDOUT || answered.error() == ECANCELED) return std::unexpected(end(answered.error()));
            return std::unexpected(answered.error());
        }
        source_answered();
        std::int32_t error = 0;
        util::UniqueFd passed;
        const ssize_t got = util::receive_with_descriptor(socket_.get(), &error, sizeof error, passed);
        if (got < 0) return std::unexpected(errno);
        // The child ended: its user's rights are gone with it.
        if (got != sizeof error) return std::unexpected(EPIPE);
        if (error != 0) return std::unexpected(error);
        // Holds no descriptor after a removal or the start, whose replies carry only the error
        // number.
        return passed;
    }

    std::mutex mutex_;
    pid_t pid_ = -1;
    util::UniqueFd socket_;
    OwnerWait wait_;
    // Atomic because ended() reads it without the mutex, possibly while another thread is still
    // waiting for a reply.
    std::atomic<int> ended_{0};
};

// Returns nothing when no other user could have changed this one entry. The folders above it are
// not looked at, so a caller must judge those as well.
std::optional<ForeignTree> judge_source_entry(const fs::path& path, const struct stat& status) {
    // Owning the entry is enough whatever its mode says, because an owner can change the mode at
    // will.
    if (!worker_user(status.st_uid)) {
        return ForeignTree{status.st_uid, fmt::format("{} is owned by uid {}", path.string(), status.st_uid)};
    }
    // The mode bits of a link carry no meaning, so its owner, tested above, decides.
    if (S_ISLNK(status.st_mode)) return std::nullopt;
    // In a sticky folder others may add names but change only their own, and
    // each entry is judged by its owner in turn.
    if (S_ISDIR(status.st_mode) && (status.st_mode & S_ISVTX) != 0) return std::nullopt;
    // The mode bits and the access ACL, read from the entry itself.
    const util::UniqueFd entry(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    // An entry that cannot be opened for judging counts as foreign, so doubt leads to fewer rights
    // and not to the worker's.
    if (!entry.valid()) {
        return ForeignTree{kUnprivilegedUid, fmt::format("{} cannot be judged: {}", path.string(),
                                                         std::error_code(errno, std::system_category()).message())};
    }
    if (auto writers = node::others_may_write(entry.get(), status, ::geteuid(), path.string())) {
        // Write permission for a group or for everyone points to no single user, so the
        // unprivileged uid stands for whoever it may be.
        return ForeignTree{kUnprivilegedUid, fmt::format("{} {}", path.string(), writers->why)};
    }
    return std::nullopt;
}

std::optional<ForeignTree> judge_source_path(const fs::path& dir) {
    auto judged = node::open_judged_folder(dir, node::MakeMissing::No);
    if (judged) return std::nullopt;
    const node::UntrustedFolder& problem = judged.error();
    // The uid of the offending folder's owner is used only when it is known and is not the worker
    // or root. In the other cases the path is read with the unprivileged uid.
    const uid_t owner = problem.status_known && !worker_user(problem.owner) ? problem.owner : kUnprivilegedUid;
    return ForeignTree{owner, problem.text()};
}

std::optional<ForeignTree> judge_added_to(const fs::path& path, const struct stat& status) {
    // Handles just the case judge_source_entry passes over: a sticky folder of the worker or root.
    // There others cannot replace existing entries, but they may be able to add new ones.
    if (!S_ISDIR(status.st_mode) || (status.st_mode & S_ISVTX) == 0 || !worker_user(status.st_uid)) return std::nullopt;
    const util::UniqueFd entry(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry.valid()) {
        return ForeignTree{kUnprivilegedUid, fmt::format("{} cannot be judged: {}", path.string(),
                                                         std::error_code(errno, std::system_category()).message())};
    }
    if (auto writers = node::others_may_write(entry.get(), status, ::geteuid(), path.string())) {
        return ForeignTree{kUnprivilegedUid,
                           fmt::format("{} {}: others may add entries to it", path.string(), writers->why)};
    }
    return std::nullopt;
}

void PathChoosers::add(const std::optional<ForeignTree>& entry) {
    if (!entry) return;
    // Keeps the earliest finding as the reason, while `users` gathers every owner for choosing the
    // rights.
    if (!first) first = entry;
    users.insert(entry->owner);
}

void PathChoosers::add(const PathChoosers& other) {
    if (other.empty()) return;
    if (!first) first = other.first;
    users.insert(other.users.begin(), other.users.end());
}

std::string PathChoosers::users_text() const {
    // One user 1000 gives "uid 1000", and users 1000 and 1001 give "each of uids 1000, 1001".
    if (users.size() == 1) return fmt::format("uid {}", *users.begin());
    return fmt::format("each of uids {}", fmt::join(users, ", "));
}

namespace {

// The judgement of one entry reached by a walk of a chosen path.
std::optional<ForeignTree> judge_reached(const fs::path& path) {
    auto status = entry_status(path);
    if (!status) {
        return ForeignTree{kUnprivilegedUid,
                           fmt::format("{} cannot be judged: {}", path.string(), system_text(status.error()))};
    }
    // A link where a folder was resolved: someone changed it meanwhile.
    if (S_ISLNK(status->st_mode)) {
        // A link owned by the worker or root names no other user, so the change is put down to the
        // unprivileged uid.
        return ForeignTree{worker_user(status->st_uid) ? kUnprivilegedUid : status->st_uid,
                           fmt::format("{} became a link while it was judged", path.string())};
    }
    return judge_source_entry(path, *status);
}

constexpr int kLinksFollowed = 40;

}  // namespace

// Collects the choosers of a folder and of all folders above it, since whoever can change an
// ancestor can swap what lies below. For "/a/b" the recursion judges "/", then "/a", then "/a/b",
// and each result is cached under its normalised path for the siblings that follow.
const PathChoosers& PathJudge::folder(const fs::path& dir) {
    const fs::path normal = dir.lexically_normal();
    if (auto found = folders_.find(normal); found != folders_.end()) return found->second;
    PathChoosers choosers;
    // The root has no relative part, which ends the recursion.
    if (normal.has_relative_path()) {
        const fs::path parent = normal.parent_path();
        choosers = folder(parent);
    }
    choosers.add(judge_reached(normal));
    return folders_.emplace(normal, std::move(choosers)).first->second;
}

PathChoosers PathJudge::file(const fs::path& file, const std::optional<ForeignTree>& own) {
    // Starts from the choosers the judge was given for its base, then adds those of the file's
    // folder chain and the finding for the file itself.
    PathChoosers choosers = base_;
    choosers.add(folder(file.parent_path()));
    choosers.add(own);
    return choosers;
}

// Follows the path by hand, as the kernel would, so that every link on the way can be judged. With
// "models" linking to "../store", "/data/models/x" runs through "/data", back to "/" and on to
// "/store/x", and the choosers of "/data" and of the link are kept along with those of the final
// path.
std::expected<ChosenPath, int> PathJudge::resolve(const fs::path& path) {
    if (!path.is_absolute()) return std::unexpected(EINVAL);
    ChosenPath chosen;
    chosen.choosers = base_;
    std::deque<std::string> pending;
    for (const auto& component : path.relative_path()) pending.push_back(component.native());
    fs::path at = "/";
    int links = 0;
    struct stat status {};
    if (auto root = entry_status(at); root) status = *root;
    while (!pending.empty()) {
        const std::string name = std::move(pending.front());
        pending.pop_front();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            // `at` never contains a link, so its textual parent is its real one. The parent of "/"
            // is "/" again.
            at = at.parent_path();
            auto above = entry_status(at);
            if (!above) return std::unexpected(above.error());
            status = *above;
            continue;
        }
        // `status` always describes `at`. A name below something that is not a folder fails here.
        if (!S_ISDIR(status.st_mode)) return std::unexpected(ENOTDIR);
        const fs::path next = at / name;
        auto reached = entry_status(next);
        if (!reached) return std::unexpected(reached.error());
        if (S_ISLNK(reached->st_mode)) {
            // Bounds loops of links: 40 are followed and the next one ends with ELOOP.
            if (++links > kLinksFollowed) return std::unexpected(ELOOP);
            // Whoever could have made or changed the link chose where it leads.
            chosen.choosers.add(folder(at));
            chosen.choosers.add(judge_source_entry(next, *reached));
            auto target = link_target(next);
            if (!target) return std::unexpected(target.error());
            std::deque<std::string> spliced;
            for (const auto& component : fs::path(*target)) {
                if (component.native() != "/") spliced.push_back(component.native());
            }
            // The target's components go in front of what remains, because the rest of the path is
            // looked up beneath the place the link leads to.
            pending.insert(pending.begin(), spliced.begin(), spliced.end());
            if (!target->empty() && target->front() == '/') {
                // An absolute target starts again from the root, whose "/" component was left out
                // above. A relative target goes on from `at`, the folder that holds the link.
                at = "/";
                auto root = entry_status(at);
                if (!root) return std::unexpected(root.error());
                status = *root;
            }
            continue;
        }
        at = next;
        status = *reached;
    }
    // A folder is covered by its own chain, which includes itself. Any other entry needs the chain
    // of its parent and a judgement of its own.
    if (S_ISDIR(status.st_mode)) {
        chosen.choosers.add(folder(at));
    } else {
        if (at.has_relative_path()) chosen.choosers.add(folder(at.parent_path()));
        chosen.choosers.add(judge_source_entry(at, status));
    }
    chosen.path = std::move(at);
    chosen.status = status;
    return chosen;
}

std::shared_ptr<const TreeAccess> TreeAccess::worker() {
    // One shared instance, made on first use. The language makes the initialisation of a local
    // static safe between threads.
    static const std::shared_ptr<const TreeAccess> own = [] {
        std::shared_ptr<TreeAccess> made(new TreeAccess());
        made->user_ = ::geteuid();
        return std::shared_ptr<const TreeAccess>(std::move(made));
    }();
    return own;
}

namespace {

std::string unanswered_text(const fs::path& base, uid_t owner, int reason) {
    if (reason == ETIMEDOUT) {
        return fmt::format("{}: the process holding the rights of its owner (uid {}) did not answer within {} s and was ended",
                           base.string(), owner, std::chrono::duration_cast<std::chrono::seconds>(kOwnerAnswerLimit).count());
    }
    return fmt::format("{}: stopped waiting for the process holding the rights of its owner (uid {}), which was ended",
                       base.string(), owner);
}

}  // namespace

std::expected<std::shared_ptr<const TreeAccess>, std::string> TreeAccess::as_owner(const fs::path& base, uid_t owner,
                                                                                  const struct stat& identity,
                                                                                  OwnerWait wait) {
    // Without the right to take another user's credentials the worker is an
    // ordinary user itself, with no rights the folder's owner lacks to lend.
    if (::geteuid() != 0) return worker();
    // A child with the rights of root or of the worker would hold nothing back, so such an owner
    // is replaced by the unprivileged uid.
    if (worker_user(owner)) owner = kUnprivilegedUid;
    auto child = OwnerChild::start(base, owner, identity, std::move(wait));
    if (!child) {
        return std::unexpected(fmt::format("cannot open {} with the rights of uid {}: {}", base.string(), owner,
                                           std::error_code(child.error(), std::system_category()).message()));
    }
    std::shared_ptr<TreeAccess> made(new TreeAccess());
    made->child_ = std::move(*child);
    // Normalised because later paths are compared with it as text. The identity is kept beside it
    // for the removal of the base itself.
    made->base_ = base.lexically_normal();
    made->base_identity_ = identity;
    made->user_ = owner;
    return std::shared_ptr<const TreeAccess>(std::move(made));
}

std::expected<std::shared_ptr<const TreeAccess>, std::string> TreeAccess::as_owner(const fs::path& base, uid_t owner,
                                                                                  OwnerWait wait) {
    struct stat identity {};
    // lstat does not follow a link at the base, so a link there fails with ENOTDIR like any other
    // entry that is not a folder.
    const int error = ::lstat(base.c_str(), &identity) != 0 ? errno : S_ISDIR(identity.st_mode) ? 0 : ENOTDIR;
    if (error != 0) {
        return std::unexpected(fmt::format("cannot inspect {}: {}", base.string(),
                                           std::error_code(error, std::system_category()).message()));
    }
    return as_owner(base, owner, identity, std::move(wait));
}

std::shared_ptr<const TreeAccess> TreeAccess::each_of(std::vector<std::shared_ptr<const TreeAccess>> accesses,
                                                       std::string users_text) {
    // A single access is handed on unchanged. It needs no comparison between users, and it can
    // still remove files, which a joint access refuses.
    if (accesses.size() == 1) return std::move(accesses.front());
    std::shared_ptr<TreeAccess> made(new TreeAccess());
    made->user_ = accesses.empty() ? ::geteuid() : accesses.front()->user();
    made->each_ = std::move(accesses);
    made->users_text_ = std::move(users_text);
    return std::shared_ptr<const TreeAccess>(std::move(made));
}

std::string TreeAccess::rights_text() const {
    // Begins with a space so that it can be appended to a message. The worker's own access adds
    // nothing.
    if (!each_.empty()) return fmt::format(" with the rights of {}", users_text_);
    if (child_) return fmt::format(" with the rights of uid {}", user_);
    return {};
}

TreeAccess::~TreeAccess() = default;

std::optional<std::string> TreeAccess::unanswered() const {
    // A joint access reports the first of its members that was ended. One such member is enough to
    // explain why the joint open failed.
    for (const auto& each : each_) {
        if (auto text = each->unanswered()) return text;
    }
    if (!child_ || child_->ended() == 0) return std::nullopt;
    return unanswered_text(base_, user_, child_->ended());
}

std::string TreeAccess::error_text(int error) const {
    // An ended child explains more than the error number of the request that met it, so its text
    // comes first.
    if (auto text = unanswered()) return std::move(*text);
    return std::error_code(error, std::system_category()).message();
}

namespace {

// `path` below `base` as the child takes it ("." for the base itself); empty
// when it does not lie there.
std::string beneath(const fs::path& base, const fs::path& path) {
    // Works on the text alone. Below "/m/a", "/m/a/x/../y" gives "y" and the base gives ".", while
    // "/m/b" becomes "../b" and is refused. Links are not seen here; the child refuses those when
    // it opens the path.
    const fs::path relative = path.lexically_normal().lexically_relative(base);
    if (relative.empty() || *relative.begin() == "..") return {};
    return relative.generic_string();
}

}  // namespace

// Opens with the rights this access stands for. Errors come back as errno values: EXDEV for a path
// outside the base, ESTALE when several users reached different files.
std::expected<util::UniqueFd, int> TreeAccess::open(const fs::path& path, int flags,
                                                    const std::function<bool()>& stopped) const {
    if (!each_.empty()) {
        // Each user who could have chosen the path must reach the very same file.
        std::optional<util::UniqueFd> first;
        struct stat identity {};
        for (const auto& access : each_) {
            auto opened = access->open(path, flags, stopped);
            if (!opened) return std::unexpected(opened.error());
            // Its file system may have stopped answering since the open.
            auto status = source_status(opened->get(), SourceWait{stopped});
            if (!status) return std::unexpected(status.error());
            if (!first) {
                identity = *status;
                // The first descriptor is the one returned. Later ones serve only for the
                // comparison and are closed at the end of each round.
                first = std::move(*opened);
            } else if (status->st_dev != identity.st_dev || status->st_ino != identity.st_ino) {
                return std::unexpected(ESTALE);
            }
        }
        return std::move(*first);
    }
    if (!child_) {
        util::UniqueFd opened(::open(path.c_str(), flags | O_CLOEXEC));
        if (!opened.valid()) return std::unexpected(errno);
        return opened;
    }
    const std::string relative = beneath(base_, path);
    if (relative.empty()) return std::unexpected(EXDEV);
    return child_->ask(kOpen, flags, relative);
}

std::expected<void, int> TreeAccess::remove(const fs::path& path, bool folder) const {
    // Files are compared between users only for opening. A joint access never removes anything.
    if (!each_.empty()) return std::unexpected(EPERM);
    if (!child_) {
        // Beneath the folder above it, opened from `/` without following a link.
        const fs::path normal = path.lexically_normal();
        // A path ending in a slash or in ".." has no name of its own to unlink, so it is refused
        // before any folder is opened.
        const std::string name = normal.filename().native();
        if (!normal.is_absolute() || name.empty() || name == "." || name == "..") return std::unexpected(EINVAL);
        auto parent = cache::open_folder_without_links(normal.parent_path());
        if (!parent) return std::unexpected(parent.error().error.value());
        if (::unlinkat(parent->get(), name.c_str(), folder ? AT_REMOVEDIR : 0) != 0) return std::unexpected(errno);
        return {};
    }
    if (folder && path.lexically_normal() == base_) {
        // The base's own name lies in a folder its owner may not write: the
        // worker removes it, empty, only while the name holds the folder
        // judged (the removal of a folder that is not empty fails anyway).
        util::UniqueFd parent(::open(base_.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!parent.valid()) return std::unexpected(errno);
        const std::string name = base_.filename().string();
        struct stat status {};
        if (::fstatat(parent.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
        if (status.st_dev != base_identity_.st_dev || status.st_ino != base_identity_.st_ino) {
            return std::unexpected(ESTALE);
        }
        if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(errno);
        return {};
    }
    const std::string relative = beneath(base_, path);
    // "." gets here only when the base is named without `folder` set, and the base cannot be
    // unlinked as a file.
    if (relative.empty() || relative == ".") return std::unexpected(EXDEV);
    auto done = child_->ask(folder ? kRemoveFolder : kRemoveFile, 0, relative);
    if (!done) return std::unexpected(done.error());
    return {};
}

}  // namespace tamber_worker::model_import
