#include "node/node_lock.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/config.hpp"
#include "core/runtime.hpp"
#include "util/log.hpp"
#include "util/system_text.hpp"

namespace tamber_worker::node {

namespace {

namespace asio = boost::asio;

const log::Target node_lock_logger{"tamber_worker::node_lock"};

constexpr mode_t kLockMode = 0644;

bool permission_denied(int error) { return error == EACCES || error == EPERM; }

core::WorkerError acquire_error(const std::filesystem::path& path, const std::string& text) {
    return core::WorkerError::node_lock_acquire(path.string(), text);
}

core::WorkerError acquire_error(const std::filesystem::path& path, const std::error_code& error) {
    return acquire_error(path, error.message());
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Rewrites the file with this process's id through a duplicate of the locked
// descriptor. Returns the error of the first failing step, if any.
std::error_code stamp_process_id(int locked_fd) {
    const int fd = ::fcntl(locked_fd, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return util::last_system_error();
    std::error_code error;
    const std::string line = fmt::format("{}\n", ::getpid());
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0 || !write_all(fd, line)) {
        error = util::last_system_error();
    } else {
        int status = 0;
        do {
            status = ::fdatasync(fd);
        } while (status != 0 && errno == EINTR);
        if (status != 0) error = util::last_system_error();
    }
    ::close(fd);
    return error;
}

// The inode checks: a regular file with one link, owned by root or us, mode 0644.
// The owner is checked before the mode is repaired, so that we never change the
// mode of a file that someone else planted at the path.
std::expected<void, core::WorkerError> check_lock_inode(const std::filesystem::path& path, int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return std::unexpected(acquire_error(path, util::last_system_error()));
    if (!S_ISREG(status.st_mode)) return std::unexpected(acquire_error(path, "lock inode is not a regular file"));
    if (status.st_nlink != 1) {
        return std::unexpected(acquire_error(path, "lock inode must have exactly one filesystem link"));
    }
    if (status.st_uid != 0 && status.st_uid != ::geteuid()) {
        return std::unexpected(acquire_error(path, "lock inode must be owned by root or the current user"));
    }
    if ((status.st_mode & 0777) != kLockMode) {
        if (::fchmod(fd, kLockMode) != 0) return std::unexpected(acquire_error(path, util::last_system_error()));
        if (::fstat(fd, &status) != 0) return std::unexpected(acquire_error(path, util::last_system_error()));
        if ((status.st_mode & 0777) != kLockMode) {
            return std::unexpected(acquire_error(path, "lock inode mode must be 0644"));
        }
    }
    return {};
}

std::optional<std::string> read_small_file(int fd) {
    std::string text;
    char buffer[256];
    while (text.size() <= 4096) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return std::nullopt;
        if (count == 0) return text;
        text.append(buffer, static_cast<std::size_t>(count));
    }
    // Far longer than a process id: not a stamp of ours.
    return std::nullopt;
}


}  // namespace

struct NodeLock::Slot {
    std::mutex mutex;
    int fd = -1;

    ~Slot() {
        if (fd >= 0) ::close(fd);
    }
};

NodeLock::NodeLock(std::filesystem::path path) : path_(std::move(path)), slot_(std::make_shared<Slot>()) {}

bool NodeLock::is_held() const {
    const std::lock_guard lock(slot_->mutex);
    return slot_->fd >= 0;
}

void NodeLock::take_over(NodeLock& other) {
    int fd = -1;
    {
        const std::lock_guard lock(other.slot_->mutex);
        fd = std::exchange(other.slot_->fd, -1);
    }
    const std::lock_guard lock(slot_->mutex);
    if (slot_->fd >= 0) ::close(slot_->fd);
    slot_->fd = fd;
}

std::filesystem::path node_lock_path() { return "/run/lock/tamber-worker.lock"; }

std::expected<NodeLock, core::WorkerError> acquire_node_lock(const std::filesystem::path& path) {
    if (!path.has_parent_path()) {
        return std::unexpected(acquire_error(path, "node lock path has no parent directory"));
    }
    std::error_code create_error;
    std::filesystem::create_directories(path.parent_path(), create_error);
    if (create_error) return std::unexpected(acquire_error(path, create_error));

    bool writable = true;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLockMode);
    if (fd < 0 && permission_denied(errno)) {
        writable = false;
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return std::unexpected(acquire_error(path, util::last_system_error()));
    // From here the lock is released on every failure by closing the descriptor.
    NodeLock lock(path);
    lock.slot_->fd = fd;

    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return std::unexpected(core::WorkerError::node_lock_held(path.string()));
        return std::unexpected(acquire_error(path, util::last_system_error()));
    }
    if (auto checked = check_lock_inode(path, fd); !checked) return std::unexpected(std::move(checked.error()));

    // A descriptor opened read-only cannot carry the stamp: keep the lock
    // without one (owns_node_lock then answers false), as on a denied write.
    if (writable) {
        const std::error_code stamp_error = stamp_process_id(fd);
        if (stamp_error && !permission_denied(stamp_error.value())) {
            return std::unexpected(acquire_error(path, stamp_error));
        }
    }
    return lock;
}

bool owns_node_lock() { return owns_node_lock(node_lock_path()); }

bool owns_node_lock(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    const auto answer = [fd] {
        struct stat status {};
        if (::fstat(fd, &status) != 0) return false;
        const uid_t euid = ::geteuid();
        if (euid != 0 && status.st_uid != euid) return false;
        const std::optional<std::string> content = read_small_file(fd);
        if (!content) return false;
        const std::optional<std::uint64_t> pid = core::parse_decimal(core::trim_whitespace(*content), 0xFFFFFFFFu);
        if (!pid || *pid != static_cast<std::uint64_t>(::getpid())) return false;
        // Our stamp alone proves nothing: the lock must also be held by a live descriptor.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            ::flock(fd, LOCK_UN);
            return false;
        }
        return errno == EWOULDBLOCK;
    }();
    ::close(fd);
    return answer;
}

asio::awaitable<void> run_node_lock_keeper(std::filesystem::path path, NodeLock process_lock) {
    co_await run_node_lock_keeper(std::move(path), std::move(process_lock), node::process_replacement_handover(),
                                  node::handover_signals());
}

asio::awaitable<void> run_node_lock_keeper(std::filesystem::path path, NodeLock process_lock,
                                           node::ReplacementHandover& handover, node::HandoverSignals& signals) {
    asio::steady_timer poll_timer(co_await asio::this_coro::executor);
    while (true) {
        std::expected<NodeLock, core::WorkerError> acquired = acquire_node_lock(path);
        if (acquired) {
            process_lock.take_over(*acquired);
            break;
        }
        if (acquired.error().kind != core::WorkerError::Kind::NodeLockHeld) {
            node_lock_logger.error("replacement could not acquire the node lock after old generation exit",
                         {{"error", acquired.error().display()}});
            core::end_process(70);
        }
        // The old generation keeps the lock until it exits.
        poll_timer.expires_after(std::chrono::milliseconds(100));
        co_await poll_timer.async_wait(asio::use_awaitable);
    }

    if (auto transferred = handover.transfer_systemd_main_pid(static_cast<std::uint32_t>(::getpid())); !transferred) {
        node_lock_logger.error("replacement acquired the node lock but could not refresh systemd MainPID",
                     {{"error", transferred.error().display()}});
    }
    if (auto completed = handover.advance_replacement_handover(node::HandoverState::Complete); completed) {
        signals.set(node::REPLACEMENT_HANDOVER_COMPLETE, true);
    } else {
        node_lock_logger.error("replacement owns the node lock but could not complete its handover record",
                     {{"error", completed.error().display()}});
    }
}

}  // namespace tamber_worker::node
