/*
 * Hands the service's main PID to another process under systemd, and lets coroutines wait for
 * handover flags. The transfer runs in a fixed order: the MAINPID notification, then a barrier
 * carrying a pipe end, then a blocking wait until systemd closes that pipe. The flags and the list
 * of waiters sit in one process-wide HandoverSignals; a setter stores the flag before it wakes
 * waiters, and a waiter registers before it reads the flag, so no change slips between the two.
 * Failures come back as HandoverError values, which display() turns into text.
 */
#include "node/handover.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/config.hpp"
#include "node/handover_record.hpp"
#include "node/systemd_notify.hpp"
#include "util/descriptor_passing.hpp"
#include "util/system_text.hpp"
#include "util/utf8.hpp"
#include "util/unique_fd.hpp"

namespace tamber_worker::node {

namespace {

namespace asio = boost::asio;

using Descriptor = util::UniqueFd;

// A value of nothing but whitespace counts as unset.
std::optional<std::string> trimmed_env(const char* name) {
    const std::optional<std::string> value = core::env_var_nonempty(name);
    if (!value) return std::nullopt;
    const std::string_view trimmed = core::trim_whitespace(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Zero counts as unset too, being neither a usable port nor a process id.
std::optional<std::uint64_t> numeric_env(const char* name, std::uint64_t max) {
    const std::optional<std::string> value = core::env_var_nonempty(name);
    if (!value) return std::nullopt;
    const std::optional<std::uint64_t> number = core::parse_decimal(*value, max);
    if (!number || *number == 0) return std::nullopt;
    return number;
}

// Sends "BARRIER=1" carrying the pipe's write end; systemd closes its copy once
// it has processed every earlier notification.
bool send_barrier(int socket, int pipe_write_end) {
    // sizeof counts the terminating NUL, so one is taken off and 9 bytes are sent.
    static constexpr char kBarrier[] = "BARRIER=1";
    return util::send_with_descriptor(socket, kBarrier, sizeof kBarrier - 1, pipe_write_end) >= 0;
}

// Success is end-of-file, which comes once no copy of the write end is left open; the caller must
// therefore close its own copy first, or this runs into the timeout.
std::expected<void, HandoverError> await_barrier(int pipe_read_end) {
    pollfd watch{pipe_read_end, POLLIN | POLLHUP, 0};
    while (true) {
        const int ready = ::poll(&watch, 1, 5000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            return std::unexpected(HandoverError::systemd_io("wait for systemd notification barrier", util::last_system_error()));
        }
        if (ready == 0) {
            return std::unexpected(
                HandoverError::systemd("systemd did not acknowledge the MainPID notification within 5s"));
        }
        break;
    }
    // poll reports data and hang-up alike as ready, so a one-byte read tells them apart: 0 is the
    // expected close, 1 is an error.
    char byte = 0;
    ssize_t count = 0;
    do {
        count = ::read(pipe_read_end, &byte, 1);
    } while (count < 0 && errno == EINTR);
    if (count < 0) return std::unexpected(HandoverError::systemd_io("read systemd notification barrier", util::last_system_error()));
    if (count > 0) return std::unexpected(HandoverError::systemd("systemd barrier pipe returned unexpected data"));
    return {};
}

class ProcessReplacementHandover final : public ReplacementHandover {
public:
    std::expected<void, HandoverError> transfer_systemd_main_pid(std::uint32_t pid) override {
        // The qualified name reaches the free function; unqualified, the call would find this
        // method and recurse without end.
        return tamber_worker::node::transfer_systemd_main_pid(pid);
    }
    std::expected<void, HandoverError> advance_replacement_handover(HandoverState target) override {
        return tamber_worker::node::advance_replacement_handover(target);
    }
};

}  // namespace

std::string_view as_str(HandoverState state) { return json::Codec<HandoverState>::to_name(state); }

std::string compact_duration(std::chrono::nanoseconds duration) {
    // A negative duration is shown as "0ns".
    const std::uint64_t total = duration.count() > 0 ? static_cast<std::uint64_t>(duration.count()) : 0;
    // The whole part in the largest unit that is at least one, then the rest as
    // a decimal fraction without trailing zeros.
    const auto render = [](std::uint64_t whole, std::uint64_t rest, int digits, std::string_view unit) {
        // The rest is padded to the unit's full width before its trailing zeros go, or leading
        // zeros would be lost: 1,050,000 ns gives whole 1 and rest 50,000, padded to "050000", cut
        // to "05", so "1.05ms".
        std::string fraction = rest == 0 ? std::string() : fmt::format("{:0{}}", rest, digits);
        while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
        return fmt::format("{}{}{}{}", whole, fraction.empty() ? "" : ".", fraction, unit);
    };
    if (total >= 1'000'000'000) return render(total / 1'000'000'000, total % 1'000'000'000, 9, "s");
    if (total >= 1'000'000) return render(total / 1'000'000, total % 1'000'000, 6, "ms");
    if (total >= 1'000) return render(total / 1'000, total % 1'000, 3, "µs");
    return fmt::format("{}ns", total);
}

std::string HandoverError::display() const {
    switch (kind) {
        case Kind::State:
        case Kind::Storage:
        case Kind::Systemd: return text;
        case Kind::OperatorAborted: return "worker handover was aborted by the operator";
        case Kind::Timeout:
            // For a timeout, `text` names what was being waited for, not a whole message.
            return fmt::format("timed out after {} waiting for {} in handover generation {} (last state: {}); {}",
                               compact_duration(timeout), text, generation, as_str(last_state), remediation);
        case Kind::RecordIo:
        case Kind::RecordEncoding:
        case Kind::SystemdIo: return fmt::format("{}: {}", text, source);
    }
    return text;
}

// All or nothing: if one of the four variables is missing or unusable, the result is none, the
// same as with no handover at all.
std::optional<HandoverEnv> HandoverEnv::from_env() {
    std::optional<std::string> generation = trimmed_env("TMBR_HANDOVER_GENERATION");
    std::optional<std::string> token = trimmed_env("TMBR_HANDOVER_TOKEN");
    const std::optional<std::uint64_t> gateway_port = numeric_env("TMBR_HANDOVER_GATEWAY_PORT", 65535);
    const std::optional<std::uint64_t> old_pid = numeric_env("TMBR_HANDOVER_OLD_PID", 4294967295u);
    if (!generation || !token || !gateway_port || !old_pid) return std::nullopt;
    return HandoverEnv{std::move(*generation), std::move(*token), static_cast<std::uint16_t>(*gateway_port),
                       static_cast<std::uint32_t>(*old_pid)};
}

// One waiter's wake-up: a one-slot channel, so a wake-up sent before the
// waiter starts receiving is kept rather than lost.
struct HandoverSignals::Waiter {
    explicit Waiter(const asio::any_io_executor& executor) : wake(executor, 1) {}
    // The concurrent kind of channel may be sent to from a thread other than the one receiving.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
};

HandoverSignals::HandoverSignals() = default;
HandoverSignals::~HandoverSignals() = default;

bool HandoverSignals::is_set(Flag flag) const { return flags_[static_cast<std::size_t>(flag)].load(); }

void HandoverSignals::set(Flag flag, bool value) {
    flags_[static_cast<std::size_t>(flag)].store(value);
    // Sending works on a copy, so the mutex is not held meanwhile, and the shared pointers keep a
    // waiter alive that unregisters during the loop.
    std::vector<std::shared_ptr<Waiter>> waiters;
    {
        const std::lock_guard lock(waiters_mutex_);
        waiters = waiters_;
    }
    for (const auto& waiter : waiters) {
        // A full slot makes try_send fail harmlessly: a wake-up is already pending, and the waiter
        // rereads the flag after it.
        waiter->wake.try_send(boost::system::error_code{});
    }
}

HandoverSignals& handover_signals() {
    static HandoverSignals signals;
    return signals;
}

// Waits for a value, not for a change: it returns at once if the flag already matches, and a flag
// that flips and flips back before the check goes unnoticed.
asio::awaitable<void> wait_for_handover_signal(HandoverSignals& signals, HandoverSignals::Flag flag, bool wanted) {
    auto waiter = std::make_shared<HandoverSignals::Waiter>(co_await asio::this_coro::executor);
    {
        const std::lock_guard lock(signals.waiters_mutex_);
        signals.waiters_.push_back(waiter);
    }
    // A destructor removes the waiter, so the list is cleaned up on return, on an exception from
    // the receive and when the suspended coroutine is destroyed.
    struct Unregister {
        HandoverSignals& signals;
        const std::shared_ptr<HandoverSignals::Waiter>& waiter;
        ~Unregister() {
            const std::lock_guard lock(signals.waiters_mutex_);
            std::erase(signals.waiters_, waiter);
        }
    } unregister{signals, waiter};

    // A change of another flag wakes this waiter too, hence the loop.
    while (signals.is_set(flag) != wanted) {
        co_await waiter->wake.async_receive(asio::use_awaitable);
    }
}

std::expected<void, HandoverError> transfer_systemd_main_pid(std::uint32_t pid) {
    const char* notify_socket = std::getenv("NOTIFY_SOCKET");
    if (notify_socket == nullptr) {
        // systemd sets INVOCATION_ID for the units it starts; without it there is no main PID to
        // transfer, which counts as success.
        if (std::getenv("INVOCATION_ID") == nullptr) return {};
        return std::unexpected(
            HandoverError::systemd("systemd did not expose NOTIFY_SOCKET; reinstall the unit with NotifyAccess=all"));
    }
    if (!util::is_valid_utf8(notify_socket)) {
        return std::unexpected(HandoverError::systemd("NOTIFY_SOCKET is not valid UTF-8"));
    }
    auto socket = node::connect_notify_socket(notify_socket);
    if (!socket) return std::unexpected(std::move(socket.error()));

    // One datagram carries both assignments, separated by the newline.
    const std::string main_pid = fmt::format("MAINPID={}\nSTATUS=Worker handover generation active", pid);
    if (::send(socket->fd(), main_pid.data(), main_pid.size(), MSG_NOSIGNAL) < 0) {
        return std::unexpected(HandoverError::systemd_io("send systemd MainPID notification", util::last_system_error()));
    }

    int ends[2];
    // Close-on-exec keeps a program started meanwhile from inheriting the write end, which would
    // hold back end-of-file.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return std::unexpected(HandoverError::systemd_io("create systemd barrier pipe", util::last_system_error()));
    }
    Descriptor read_end(ends[0]);
    Descriptor write_end(ends[1]);
    // The barrier vouches only for earlier notifications, so it must follow MAINPID.
    const bool sent = send_barrier(socket->fd(), write_end.get());
    // The error is saved before the reset below, whose close may overwrite errno.
    const std::error_code send_error = sent ? std::error_code{} : util::last_system_error();
    // Only systemd's copy may keep the pipe open, so end-of-file means it is done.
    write_end.reset();
    if (!sent) return std::unexpected(HandoverError::systemd_io("send systemd notification barrier", send_error));
    return await_barrier(read_end.get());
}

ReplacementHandover& process_replacement_handover() {
    static ProcessReplacementHandover handover;
    return handover;
}

}  // namespace tamber_worker::node
