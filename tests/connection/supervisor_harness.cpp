/*
 * Builds the pieces a supervisor test runs on: an identity on disk, options whose sessions and
 * sleeps are recorded, and a supervisor started on the runtime. Attempts and sleeps go through one
 * Recorder, which plays back scripted results and then requests the stop, so a run ends by itself.
 * The recorder, the stop and whatever the options point to must outlive the SupervisorRun, whose
 * destructor stops the supervisor and waits for it. Script the recorder and set up the options
 * before creating the run, because the supervisor starts at once.
 */
#include "connection/supervisor_harness.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tamber_worker::connection::supervisor_test {

namespace asio = boost::asio;

// Only there so that a broken build fails instead of hanging.
constexpr auto kSafetyLimit = std::chrono::seconds(120);

node::WorkerIdentity identity_from(const testing::TestCa& ca, std::string controller_url) {
    // The certificate, the pin and the root all come from the same CA, so the identity is
    // consistent in itself. The expiry in the metadata is a fixed text, not read from the
    // certificate.
    const testing::IssuedCert issued = ca.issue("wk-supervised");
    return node::WorkerIdentity{
        .meta = {.worker_id = "wk-supervised",
                 .org_id = "org-test",
                 .role = "worker",
                 .not_after = "2099-01-01T00:00:00Z",
                 .spki_pin = ca.spki_pin(),
                 .controller_url = std::move(controller_url)},
        .key_pem = issued.key_pem,
        .cert_pem = issued.cert_pem,
        .ca_pem = ca.root_pem(),
    };
}

node::WorkerIdentity identity_from(const testing::TestController& controller, std::string controller_url) {
    const testing::IssuedCert issued = controller.issue_worker_cert("wk-supervised");
    return node::WorkerIdentity{
        .meta = {.worker_id = "wk-supervised",
                 .org_id = "org-test",
                 .role = "worker",
                 .not_after = "2099-01-01T00:00:00Z",
                 .spki_pin = controller.spki_pin(),
                 .controller_url = std::move(controller_url)},
        .key_pem = issued.key_pem,
        .cert_pem = issued.cert_pem,
        .ca_pem = controller.ca_pem(),
    };
}

void store_identity(const testing::EnrollmentEnv& env, const node::WorkerIdentity& identity) {
    auto written = node::write_identity_files(
        env.identity_dir(), node::IdentityFiles{identity.key_pem, identity.cert_pem, identity.ca_pem, identity.meta});
    ASSERT_TRUE(written) << written.error().display();
}

void Recorder::script(std::vector<SessionResult> results) {
    const std::lock_guard lock(mutex_);
    // Results are appended, so repeated calls add up rather than replace the script.
    for (auto& result : results) script_.push_back(std::move(result));
}

SessionRunner Recorder::runner() {
    return runner_over([this](const SessionSettings&) -> asio::awaitable<SessionResult> {
        // The stop is requested before the session ends, so the supervisor already sees it when it
        // decides whether to try again.
        stop_.request();
        co_return SessionOutcome::ended();
    });
}

SessionRunner Recorder::runner_over(SessionRunner real) {
    return [this, real = std::move(real)](const SessionSettings& settings) -> asio::awaitable<SessionResult> {
        std::optional<SessionResult> scripted;
        {
            // The lock covers only the bookkeeping. It must be released before the co_await below,
            // since a session may run long and resume on another thread, and tests read the lists
            // meanwhile.
            const std::lock_guard lock(mutex_);
            events_.push_back("connect " + settings.controller_url);
            urls_.push_back(settings.controller_url);
            if (!script_.empty()) {
                scripted = std::move(script_.front());
                script_.pop_front();
            }
        }
        if (scripted) co_return std::move(*scripted);
        co_return co_await real(settings);
    };
}

SupervisorSleep Recorder::sleep() {
    // Finishes without suspending, so a wait of minutes costs no time. Fractions of a millisecond
    // are cut off.
    return [this](std::chrono::steady_clock::duration duration) -> asio::awaitable<void> {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration);
        const std::lock_guard lock(mutex_);
        events_.push_back(fmt::format("sleep {}", ms.count()));
        sleeps_.push_back(ms);
        co_return;
    };
}

std::vector<std::string> Recorder::events() const {
    const std::lock_guard lock(mutex_);
    return events_;
}

std::vector<std::string> Recorder::urls() const {
    const std::lock_guard lock(mutex_);
    return urls_;
}

std::vector<std::chrono::milliseconds> Recorder::sleeps() const {
    const std::lock_guard lock(mutex_);
    return sleeps_;
}

SupervisorOptions recorded_options(Recorder& recorder, std::vector<std::int64_t> now_ms) {
    SupervisorOptions options;
    options.run_session = recorder.runner();
    options.sleep = recorder.sleep();
    // The values, position and mutex are shared, so copies of the clock continue one sequence.
    auto values = std::make_shared<std::vector<std::int64_t>>(std::move(now_ms));
    auto next = std::make_shared<std::size_t>(0);
    auto mutex = std::make_shared<std::mutex>();
    options.now_ms = [values, next, mutex] {
        const std::lock_guard lock(*mutex);
        // With {5, 7} the calls give 5, 7, 7 and so on. The list must not be empty, because size()
        // - 1 would wrap round.
        const std::int64_t value = (*values)[std::min(*next, values->size() - 1)];
        ++*next;
        return value;
    };
    options.start_background_tasks = [](const std::filesystem::path&) {};
    options.discovery.resend_interval = 50ms;
    options.claim_polling.first = 20ms;
    options.claim_polling.limit = 20ms;
    return options;
}

SupervisorRun::SupervisorRun(RunningRuntime& runtime, core::WorkerConfig config, SupervisorOptions options,
                             SupervisorStop& stop)
    : stop_(stop),
      future_(asio::co_spawn(runtime.executor(),
                             run_connection_supervisor(std::move(config), nullptr, runtime.blocking(), stop,
                                                       std::move(options)),
                             asio::use_future)) {}

SupervisorRun::~SupervisorRun() {
    // After result() has taken the value the future is no longer valid and there is nothing to
    // wait for.
    if (!future_.valid()) return;
    // A test that failed half way still must not leave the supervisor running.
    stop_.request();
    (void)future_.wait_for(kSafetyLimit);
}

std::expected<void, core::WorkerError> SupervisorRun::result() {
    if (future_.wait_for(kSafetyLimit) != std::future_status::ready) {
        ADD_FAILURE() << "the supervisor did not end";
        stop_.request();
    }
    // get() uses the future up, so call result() once and ends_within() only before it. After a
    // timeout this still blocks until the requested stop takes effect.
    return future_.get();
}

bool SupervisorRun::ends_within(std::chrono::milliseconds limit) {
    return future_.wait_for(limit) == std::future_status::ready;
}

core::WorkerConfig config_with(std::vector<std::string> controller_urls) {
    core::WorkerConfig config;
    config.controller_urls = std::move(controller_urls);
    config.discovery_enabled = false;
    config.cluster = "lab";
    return config;
}

}  // namespace tamber_worker::connection::supervisor_test
