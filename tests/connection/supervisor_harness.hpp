// What the supervisor tests share: a worker identity in a private identity
// directory, a scripted session runner and a recording sleep (so the waits
// between attempts are observed, not slept), and a supervisor running in the
// background of a test.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "connection/supervisor.hpp"
#include "node/identity.hpp"
#include "support/enrollment_env.hpp"
#include "support/session_harness.hpp"
#include "support/test_controller.hpp"
#include "support/test_pki.hpp"

namespace tamber_worker::connection::supervisor_test {

// A controller URL the supervisor tests configure (never dialled).
inline constexpr std::string_view kA = "wss://ctl-a.invalid:8443";

using namespace std::chrono_literals;
using SessionResult = std::expected<SessionOutcome, core::WorkerError>;
using test_support::RunningRuntime;

// An identity whose client certificate `ca` signed and which pins `ca`.
[[nodiscard]] node::WorkerIdentity identity_from(const testing::TestCa& ca, std::string controller_url);
// The same for a test controller's CA.
[[nodiscard]] node::WorkerIdentity identity_from(const testing::TestController& controller, std::string controller_url = {});
// Writes it into the test's identity directory.
void store_identity(const testing::EnrollmentEnv& env, const node::WorkerIdentity& identity);

// Attempts and waits in the order the supervisor made them: "connect {url}" and "sleep {ms}".
class Recorder {
public:
    explicit Recorder(SupervisorStop& stop) : stop_(stop) {}

    // Results of the next attempts, in order. Once they are used up, an
    // attempt requests the stop and ends, which ends the supervisor.
    void script(std::vector<SessionResult> results);
    // A runner that records the attempt and hands out the scripted result.
    [[nodiscard]] SessionRunner runner();
    // A runner that records the attempt and runs `real` unless the script has an entry.
    [[nodiscard]] SessionRunner runner_over(SessionRunner real);
    [[nodiscard]] SupervisorSleep sleep();

    [[nodiscard]] std::vector<std::string> events() const;
    [[nodiscard]] std::vector<std::string> urls() const;
    [[nodiscard]] std::vector<std::chrono::milliseconds> sleeps() const;

private:
    SupervisorStop& stop_;
    mutable std::mutex mutex_;
    std::deque<SessionResult> script_;
    std::vector<std::string> events_;
    std::vector<std::string> urls_;
    std::vector<std::chrono::milliseconds> sleeps_;
};

// Options for a fast supervisor: the recorder's runner and sleep, a clock
// that hands out `now_ms` values in turn (the last one repeats), no
// background tasks, and short discovery resends.
[[nodiscard]] SupervisorOptions recorded_options(Recorder& recorder, std::vector<std::int64_t> now_ms = {0});

// A supervisor running on the test runtime.
class SupervisorRun {
public:
    SupervisorRun(RunningRuntime& runtime, core::WorkerConfig config, SupervisorOptions options, SupervisorStop& stop);
    ~SupervisorRun();
    SupervisorRun(const SupervisorRun&) = delete;
    SupervisorRun& operator=(const SupervisorRun&) = delete;

    // The result; fails the test when the supervisor does not end within the safety limit.
    [[nodiscard]] std::expected<void, core::WorkerError> result();
    // Whether it ends within `limit`.
    [[nodiscard]] bool ends_within(std::chrono::milliseconds limit);

private:
    SupervisorStop& stop_;
    std::future<std::expected<void, core::WorkerError>> future_;
};

// A configuration with these controller addresses, LAN discovery off.
[[nodiscard]] core::WorkerConfig config_with(std::vector<std::string> controller_urls);

}  // namespace tamber_worker::connection::supervisor_test
