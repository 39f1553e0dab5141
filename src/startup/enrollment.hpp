// Enrollment of an unenrolled host at start-up. Two loops, neither of which
// gives up: one waits for the controller to publish an enrollment token in a
// local file, the other looks for a controller by LAN discovery and enrolls
// without a token (possibly after an administrator's approval). Both keep the
// health endpoint's enrollment state current.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/config.hpp"
#include "enrollment/discovery.hpp"
#include "enrollment/enroll_flow.hpp"

namespace tamber_worker::startup {

// The wait between attempts: 2 s, doubled after every wait, at most 30 s.
class RetryDelay {
public:
    static constexpr std::chrono::seconds kInitial{2};
    static constexpr std::chrono::seconds kLimit{30};

    [[nodiscard]] std::chrono::seconds current() const { return delay_; }
    // The delay to wait now; the next one is twice as long.
    std::chrono::seconds take();
    void reset() { delay_ = kInitial; }

private:
    std::chrono::seconds delay_ = kInitial;
};

// One discovery attempt's answer.
struct DiscoveryAttempt {
    enum class Kind { Nothing, Ambiguous, Chosen };

    Kind kind = Kind::Nothing;
    // Ambiguous: how many controllers answered.
    std::size_t controller_count = 0;
    // Chosen: the controller, possibly closed for enrollment ("disabled").
    std::optional<enrollment::DiscoveredController> controller;

    bool operator==(const DiscoveryAttempt&) const = default;
};

// The verdict on a broadcast's answers (one per CA pin, in order of arrival):
// the first controller open for enrollment is chosen, unless it enrolls
// automatically while others answered too, which would enroll this host with
// whichever controller happened to answer first.
[[nodiscard]] DiscoveryAttempt classify_broadcast_answers(const std::vector<enrollment::DiscoveredController>& answers);

// What the loops wait on; tests shorten or record the waits.
struct EnrollmentLoopOptions {
    // The wait between attempts.
    enrollment::SleepFunction sleep = enrollment::sleep_on_timer;
    std::chrono::steady_clock::duration discovery_window = std::chrono::seconds(5);
    enrollment::DiscoveryOptions discovery;
    enrollment::ClaimPolling claim_polling;
    // The explicit-token wait ends with this (a termination signal by default).
    std::function<boost::asio::awaitable<void>()> wait_for_signal;
};

// One broadcast discovery attempt over the whole window.
[[nodiscard]] boost::asio::awaitable<DiscoveryAttempt> broadcast_discovery_attempt(
    std::string cluster, std::uint16_t discovery_port, std::chrono::steady_clock::duration window,
    enrollment::DiscoveryOptions options = {});

// Reads `self_enroll_file` and enrolls with its token at the first controller
// address, waiting for the file (or a new token) as long as it takes. Returns
// once the host is enrolled.
boost::asio::awaitable<void> run_local_token_enrollment(core::WorkerConfig config, EnrollmentLoopOptions options = {});

// What the LAN loop tells the controller about this host's GPUs.
struct GpuFacts {
    std::uint32_t device_count = 0;
    // The GPU backend's name ("nvidia") and driver version, when known.
    std::optional<std::string> backend_name;
    std::optional<std::string> driver_version;
};

// Discovers a controller (directed at `controller_urls` when there are any,
// by broadcast otherwise) and enrolls without a token. True once enrolled;
// false when the controller refused tokenless enrollment and the explicit-token
// wait then ended with a termination signal.
boost::asio::awaitable<bool> run_lan_enrollment(core::WorkerConfig config, GpuFacts gpu, boost::asio::thread_pool& blocking,
                                                EnrollmentLoopOptions options = {});

}  // namespace tamber_worker::startup
