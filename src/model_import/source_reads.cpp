/*
 * Runs blocking system calls on an import source on helper threads, so that a file system that
 * stops answering holds up a helper and not the import. Opening, reading and inspecting a file go
 * through `call_and_wait`, which queues the call with `Helpers` and looks at the shared result,
 * the stop condition and the deadline in turn. A whole walk runs the same way in
 * `run_watched_walk`, where calls answered inside it push its deadline back through the
 * thread-local `current_walk`. A call given up on is not interrupted: it may finish later, so what
 * it touches is owned jointly with it.
 */
#include "model_import/source_reads.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cache/source_tree.hpp"

namespace tamber_worker::model_import {

namespace {

// Threads that make the calls: one per call under way, kept a while for the
// next call. A thread held in a call that never returns is simply not
// reused. Never destroyed: a thread still held at the process's end is
// ended with it. A process forked since has none of them: it makes its own.
class Helpers {
public:
    // The process id is compared because a forked child inherits the pointer but not the threads
    // behind it. If two threads race to replace it, the loser deletes its unused object and takes
    // the winner's, which the failed exchange has loaded into `helpers`.
    static Helpers& shared() {
        static std::atomic<Helpers*> current{nullptr};
        Helpers* helpers = current.load();
        const pid_t self = ::getpid();
        if (helpers == nullptr || helpers->process_ != self) {
            auto* made = new Helpers(self);
            if (current.compare_exchange_strong(helpers, made)) return *made;
            delete made;
        }
        return *helpers;
    }

    // False when no thread could be made.
    bool run(std::function<void()> call) {
        const std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
        // A notified thread stays in `waiting_` until it has the mutex again, so the queue length
        // is compared, not just whether someone waits. With one idle thread, a first call gives 1
        // <= 1 and wakes it; a second queued before it wakes gives 2 > 1 and gets a new thread,
        // rather than waiting behind a call that may never return.
        if (calls_.size() <= waiting_) {
            changed_.notify_one();
            return true;
        }
        try {
            std::thread([this] { serve(); }).detach();
        } catch (const std::system_error&) {
            // The mutex has been held since the push, so the last entry is still this call.
            calls_.pop_back();
            return false;
        }
        return true;
    }

private:
    explicit Helpers(pid_t process) : process_(process) {}

    static constexpr std::chrono::seconds kIdle{30};

    void serve() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++waiting_;
            const bool called = changed_.wait_for(lock, kIdle, [this] { return !calls_.empty(); });
            --waiting_;
            // Nothing came within `kIdle`: the thread ends, having already left the `waiting_`
            // count under the same lock.
            if (!called) return;
            std::function<void()> call = std::move(calls_.front());
            calls_.pop_front();
            lock.unlock();
            call();
            // Drops the captures before the mutex is taken again: they may be the last owners of a
            // descriptor or buffer, and releasing those must not hold up other callers.
            call = nullptr;
            lock.lock();
        }
    }

    const pid_t process_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> calls_;
    std::size_t waiting_ = 0;
};

// A walk under way on a helper thread: how often the source answered it, and
// whether its caller gave up on it.
struct WatchedWalk {
    std::mutex mutex;
    std::condition_variable ended_changed;
    bool ended = false;
    // Counted without the mutex, from the walk's own thread while the waiting caller looks on.
    std::atomic<std::uint64_t> answers{0};
    std::atomic<bool> given_up{false};
};

// The walk the helper thread runs, if any.
thread_local WatchedWalk* current_walk = nullptr;

// The longest a waiter sleeps before it looks at the stop condition again. With 250 ms left it
// sleeps 100, 100 and then 50 ms.
constexpr std::chrono::milliseconds kLook{100};

// Makes `call` on a helper thread and waits for its result as `wait` bounds.
template <class Value>
std::expected<Value, int> call_and_wait(std::function<std::expected<Value, int>()> call, const SourceWait& wait) {
    // On the thread of an abandoned walk no new call starts, so the walk's body meets ECANCELED at
    // its next source call.
    if (source_walk_given_up()) return std::unexpected(ECANCELED);
    struct Pending {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<std::expected<Value, int>> result;
    };
    // Shared with the helper, which may store its result long after this function has returned.
    // For the same reason `call` must own what it uses and not refer to the caller's frame.
    auto pending = std::make_shared<Pending>();
    const bool started = Helpers::shared().run([pending, call = std::move(call)] {
        auto result = call();
        const std::lock_guard lock(pending->mutex);
        pending->result.emplace(std::move(result));
        pending->done.notify_all();
    });
    if (!started) return std::unexpected(EAGAIN);
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + wait.limit;
    std::unique_lock lock(pending->mutex);
    for (;;) {
        // Rounded up, so that a remainder under a millisecond still sleeps instead of spinning on
        // a wait of zero.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (pending->done.wait_for(lock, std::clamp(left, std::chrono::milliseconds(0), kLook),
                                   [&pending] { return pending->result.has_value(); })) {
            // An error result counts as an answer too: the file system did respond. This runs on
            // the waiting thread, where `current_walk` is the walk that made the call.
            source_answered();
            return std::move(*pending->result);
        }
        if ((wait.stopped && wait.stopped()) || cache::stopping_for_shutdown()) return std::unexpected(ECANCELED);
        if (Clock::now() >= deadline) return std::unexpected(ETIMEDOUT);
    }
}

// Tells a wait that was abandoned, whose call may still be running, from an error the call itself
// returned. EAGAIN is not among them, as no call was started then.
bool given_up(int error) { return error == ETIMEDOUT || error == ECANCELED; }

}  // namespace

void source_answered() {
    if (current_walk != nullptr) current_walk->answers.fetch_add(1, std::memory_order_relaxed);
}

bool source_walk_given_up() {
    return current_walk != nullptr && current_walk->given_up.load(std::memory_order_relaxed);
}

namespace detail {

// Returns 0 once `body` has ended, whatever it found. After ETIMEDOUT or ECANCELED from the wait,
// `body` may still be running, so what it refers to must outlive this call.
int run_watched_walk(std::function<void()> body, const SourceWait& wait) {
    if (source_walk_given_up()) return ECANCELED;
    auto walk = std::make_shared<WatchedWalk>();
    const bool started = Helpers::shared().run([walk, body = std::move(body)] {
        WatchedWalk* const outer = current_walk;
        current_walk = walk.get();
        body();
        // The thread is reused, so a later call on it must not count towards this walk.
        current_walk = outer;
        const std::lock_guard lock(walk->mutex);
        walk->ended = true;
        walk->ended_changed.notify_all();
    });
    if (!started) return EAGAIN;
    using Clock = std::chrono::steady_clock;
    // Longer than `wait.limit` by the grace, so that a call inside the walk with that same limit
    // times out first and the body can end by itself.
    const std::chrono::milliseconds limit = wait.limit + kSourceWalkGrace;
    Clock::time_point deadline = Clock::now() + limit;
    std::uint64_t answers = 0;
    const auto give_up = [&walk](int reason) {
        walk->given_up.store(true);
        return reason;
    };
    std::unique_lock lock(walk->mutex);
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (walk->ended_changed.wait_for(lock, std::clamp(left, std::chrono::milliseconds(0), kLook),
                                         [&walk] { return walk->ended; })) {
            // Counts for the walk this caller is itself part of, if any.
            source_answered();
            return 0;
        }
        if ((wait.stopped && wait.stopped()) || cache::stopping_for_shutdown()) return give_up(ECANCELED);
        // Time without an answer counts from the source's last one.
        if (const std::uint64_t now = walk->answers.load(std::memory_order_relaxed); now != answers) {
            answers = now;
            // A new answer restarts the whole limit, even when it is noticed at the deadline; a
            // long walk is thus bounded by its silences, not by its total time.
            deadline = Clock::now() + limit;
        } else if (Clock::now() >= deadline) {
            return give_up(ETIMEDOUT);
        }
    }
}

}  // namespace detail

ModelImportError source_walk_failure(const ImportOperation& operation, const fs::path& folder, int error) {
    if (error == ECANCELED || operation.cancelled()) return ModelImportError::cancelled();
    return ModelImportError::io(fmt::format("{}: {}", folder.string(), source_error_text(error)));
}

// Held jointly by the `SourceFile` and a running call, so an abandoned read still has a valid
// descriptor and buffer.
struct SourceFile::Held {
    util::UniqueFd fd;
    std::vector<unsigned char> buffer;
};

SourceFile::SourceFile(util::UniqueFd fd, SourceWait wait)
    : held_(std::make_shared<Held>(Held{std::move(fd), std::vector<unsigned char>(kSourceReadBytes)})),
      wait_(std::move(wait)) {}

// The span points into the shared buffer and holds only until the next read. It may be shorter
// than `wanted`, which is cut to the buffer's size, and is empty at the end of the file.
std::expected<std::span<const unsigned char>, int> SourceFile::read(std::uint64_t offset, std::size_t wanted) {
    if (ended_ != 0) return std::unexpected(ended_);
    wanted = std::min(wanted, held_->buffer.size());
    auto got = call_and_wait<std::size_t>(
        [held = held_, offset, wanted]() -> std::expected<std::size_t, int> {
            for (;;) {
                ssize_t read = ::pread(held->fd.get(), held->buffer.data(), wanted, static_cast<off_t>(offset));
                // What cannot seek (a pipe) is read where it stands.
                if (read < 0 && errno == ESPIPE) read = ::read(held->fd.get(), held->buffer.data(), wanted);
                if (read >= 0) return static_cast<std::size_t>(read);
                if (errno != EINTR) return std::unexpected(errno);
            }
        },
        wait_);
    if (!got) {
        // After an abandoned wait the old call may still write into the buffer, so later reads and
        // status calls get the same error at once. An ordinary error such as EIO does not end the
        // file.
        if (given_up(got.error())) ended_ = got.error();
        return std::unexpected(got.error());
    }
    return std::span<const unsigned char>(held_->buffer.data(), *got);
}

// Shares `ended_` with `read`: giving up here ends reading as well.
std::expected<struct stat, int> SourceFile::status() {
    if (ended_ != 0) return std::unexpected(ended_);
    auto status = call_and_wait<struct stat>(
        [held = held_]() -> std::expected<struct stat, int> {
            struct stat info {};
            if (::fstat(held->fd.get(), &info) != 0) return std::unexpected(errno);
            return info;
        },
        wait_);
    if (!status && given_up(status.error())) ended_ = status.error();
    return status;
}

std::expected<struct stat, int> source_status(int fd, const SourceWait& wait) {
    // A copy of the descriptor, held by the call for as long as it runs.
    auto held = std::make_shared<util::UniqueFd>(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!held->valid()) return std::unexpected(errno);
    return call_and_wait<struct stat>(
        [held]() -> std::expected<struct stat, int> {
            struct stat info {};
            if (::fstat(held->get(), &info) != 0) return std::unexpected(errno);
            return info;
        },
        wait);
}

std::expected<SourceFile, int> open_source(const fs::path& path, int flags, SourceWait wait) {
    auto opened = call_and_wait<util::UniqueFd>(
        [path, flags]() -> std::expected<util::UniqueFd, int> {
            util::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
            if (!fd.valid()) return std::unexpected(errno);
            // Ownership passes into the shared result, so a descriptor that arrives after the
            // caller gave up is closed with it.
            return fd;
        },
        wait);
    if (!opened) return std::unexpected(opened.error());
    return SourceFile(std::move(*opened), std::move(wait));
}

std::expected<SourceFile, int> open_source(const TreeAccess& access, const fs::path& path, int flags,
                                           SourceWait wait) {
    // For a foreign tree `access` opens the file itself and gets only the stop condition; the
    // reads that follow are bounded by the full `wait`.
    if (!access.foreign()) return open_source(path, flags, std::move(wait));
    auto opened = access.open(path, flags, wait.stopped);
    if (!opened) return std::unexpected(opened.error());
    return SourceFile(std::move(*opened), std::move(wait));
}

std::string source_error_text(int error, const TreeAccess* access) {
    if (access != nullptr) {
        // What `access` reports as unanswered takes precedence over the error number.
        if (auto unanswered = access->unanswered()) return std::move(*unanswered);
    }
    if (error == ETIMEDOUT) {
        return fmt::format("its file system did not answer within {} s",
                           std::chrono::duration_cast<std::chrono::seconds>(kSourceAnswerLimit).count());
    }
    if (error == ECANCELED) return "stopped waiting for its file system";
    return std::error_code(error, std::system_category()).message();
}

}  // namespace tamber_worker::model_import
