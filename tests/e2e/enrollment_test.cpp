// The real worker on a private host that is not enrolled yet: it enrolls
// (from the local token file, or after LAN discovery), connects to the
// controller, registers, answers commands and stops cleanly on a signal.
#include <atomic>
#include <csignal>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "e2e/worker_fixture.hpp"
#include "support/test_controller.hpp"

namespace tamber_worker::e2e {
namespace {

using testing::TestController;
using testing::WsSession;

constexpr std::string_view kTokenFile = "/etc/tamber/enroll-token";
const std::string kHealthAwaiting = R"({"status":"healthy","mode":"awaiting_enrollment"})";
const std::string kHealthWorker = R"({"status":"healthy","mode":"worker"})";

class WorkerEnrollment : public PrivateHostTest {
protected:
    void SetUp() override {
        PrivateHostTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Made on a thread inside the private network: the worker reaches it
        // on that network's loopback.
        controller_ = host().in_network([] { return std::make_unique<TestController>(); });
    }

    std::string controller_address() const { return "wss://" + controller_->authority(); }

    // The worker registers on this session and gets its acknowledgement.
    static void expect_registration(WsSession& session) {
        const auto registration = session.wait_for_type("worker:register", kWait);
        ASSERT_TRUE(registration);
        session.send_register_ack();
    }

    // A command round trip: the worker answers cmd:host_status with success.
    static void expect_host_status(WsSession& session) {
        const auto response = session.command("cmd:host_status", nlohmann::ordered_json::object(), kWait);
        ASSERT_TRUE(response) << "no answer to cmd:host_status";
        const auto& payload = (*response)["payload"];
        EXPECT_EQ(payload["success"], true) << response->dump();
        EXPECT_TRUE(payload["data"].is_object()) << response->dump();
    }

    // The worker ends on the signal with "shutting down" and status 0.
    static void expect_clean_stop(Process& worker, int signal) {
        worker.send_signal(signal);
        const auto exit = worker.wait_exit();
        ASSERT_TRUE(exit) << "the worker did not stop; its log:\n" << worker.err();
        EXPECT_EQ(exit->code, 0) << worker.err();
        EXPECT_TRUE(find_event(worker.err(), "shutting down")) << worker.err();
    }

    std::size_t requests_to(std::string_view target) const {
        std::size_t count = 0;
        for (const auto& request : controller_->http_requests()) count += request.target == target ? 1 : 0;
        return count;
    }

    std::unique_ptr<TestController> controller_;
};

TEST_F(WorkerEnrollment, EnrollsFromTheLocalTokenFileThenServesUntilSignalled) {
    const std::map<std::string, std::string> env{{"TMBR_CONTROLLER_URLS", controller_address()},
                                                 {"TMBR_SELF_ENROLL_FILE", std::string(kTokenFile)}};
    auto worker = start_worker(env);

    // The controller has not published a token yet: the worker waits for it,
    // and its health endpoint says so.
    ASSERT_TRUE(worker->wait_for_err("waiting for the controller to publish local enrollment")) << worker->err();
    ASSERT_TRUE(worker->wait_for_err("health endpoint listening")) << worker->err();
    EXPECT_EQ(body_of(host().http_get(kHealthPort)), kHealthAwaiting);

    host().write_file(kTokenFile, "  " + controller_->enrollment_token() + "\n", std::filesystem::perms(0600));
    auto session = controller_->wait_for_session(0, kWait);
    ASSERT_TRUE(session) << worker->err();
    expect_registration(*session);
    expect_host_status(*session);
    // The monitor's tasks run with the session: a first heartbeat at once,
    // and the missing GPU library reported once as a GPU event.
    const auto heartbeat = session->wait_for_type("worker:heartbeat", kWait);
    ASSERT_TRUE(heartbeat) << worker->err();
    EXPECT_EQ((*heartbeat)["payload"]["seq"], 0) << heartbeat->dump();
    EXPECT_TRUE((*heartbeat)["payload"]["gpuError"].is_string()) << heartbeat->dump();
    const auto gpu_event = session->wait_for_type("worker:gpu_event", kWait);
    ASSERT_TRUE(gpu_event) << worker->err();
    EXPECT_EQ((*gpu_event)["payload"]["kind"], "gpu_error") << gpu_event->dump();
    EXPECT_TRUE(find_event(worker->err(), "local enrollment accepted and persisted")) << worker->err();
    EXPECT_EQ(body_of(host().http_get(kHealthPort)), kHealthWorker);

    const auto identity = nlohmann::json::parse(host().read_file("/etc/tamber/identity/identity.json").value_or("null"),
                                                nullptr, false);
    EXPECT_EQ(identity.value("worker_id", ""), "wk-test-0001") << identity.dump();
    EXPECT_EQ(identity.value("controller_url", ""), controller_->ws_url()) << identity.dump();
    expect_clean_stop(*worker, SIGTERM);
    // The controller saw the worker leave, not the connection drop.
    ASSERT_TRUE(session->wait_closed());
    EXPECT_EQ(session->received_close_code(), std::optional<std::uint16_t>(1001));

    // Started again, the enrolled worker connects at once (no second
    // enrollment: it got the node lock back and kept its identity) and stops
    // on SIGINT the same way.
    auto restarted = start_worker(env);
    auto second = controller_->wait_for_session(1, kWait);
    ASSERT_TRUE(second) << restarted->err();
    expect_registration(*second);
    expect_host_status(*second);
    expect_clean_stop(*restarted, SIGINT);
    ASSERT_TRUE(second->wait_closed());
    EXPECT_EQ(second->received_close_code(), std::optional<std::uint16_t>(1001));
    EXPECT_EQ(requests_to("/enroll"), 1u);
}

// A worker that is still waiting to be enrolled stops like any other: a
// signal ends the wait with "shutting down" and status 0, not the signal's
// default death.
// A suite of its own: the health endpoint of a host not enrolled.
class HealthOfAHostNotEnrolled : public PrivateHostTest {};

// A provisioning script polls the health endpoint right after the start: the
// first answer it gets, and every one after, says the host awaits
// enrollment, never "worker".
TEST_F(HealthOfAHostNotEnrolled, SaysAwaitingEnrollmentFromItsFirstAnswer) {
    const std::map<std::string, std::string> env{{"TMBR_CONTROLLER_URLS", "wss://127.0.0.1:9"},
                                                 {"TMBR_SELF_ENROLL_FILE", std::string(kTokenFile)}};
    auto worker = start_worker(env);
    std::vector<std::string> answers;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (answers.size() < 20 && std::chrono::steady_clock::now() < deadline) {
        if (const auto response = host().http_get(kHealthPort)) answers.push_back(body_of(response));
    }
    ASSERT_FALSE(answers.empty()) << worker->err();
    for (const std::string& answer : answers) EXPECT_EQ(answer, kHealthAwaiting) << worker->err();
    worker->send_signal(SIGTERM);
    const auto exit = worker->wait_exit();
    ASSERT_TRUE(exit) << worker->err();
    EXPECT_EQ(exit->code, 0) << worker->err();
}

// A stop in the first moments of the process, once it runs its own code
// (its first threads are there) but before the start is under way, ends it
// in order with status 0, never by the signal.
TEST_F(HealthOfAHostNotEnrolled, ASigtermInTheFirstMomentsEndsTheWorkerWithStatusZero) {
    const std::map<std::string, std::string> env{{"TMBR_CONTROLLER_URLS", "wss://127.0.0.1:9"},
                                                 {"TMBR_SELF_ENROLL_FILE", std::string(kTokenFile)}};
    for (int attempt = 0; attempt < 5; ++attempt) {
        SCOPED_TRACE(fmt::format("attempt {}", attempt));
        auto worker = start_worker(env);
        const std::string tasks = fmt::format("/proc/{}/task", worker->pid());
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        // Its runtime's first threads: main has begun.
        while (std::chrono::steady_clock::now() < deadline) {
            std::error_code error;
            const auto count = std::distance(std::filesystem::directory_iterator(tasks, error),
                                             std::filesystem::directory_iterator());
            if (!error && count > 1) break;
        }
        worker->send_signal(SIGTERM);
        const auto exit = worker->wait_exit();
        ASSERT_TRUE(exit) << worker->err();
        EXPECT_EQ(exit->signal, 0) << worker->err();
        EXPECT_EQ(exit->code, 0) << worker->err();
    }
}

TEST_F(WorkerEnrollment, SignalsEndEveryEnrollmentWaitCleanly) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> env;
        std::string waiting;
        int signal;
    };
    // Nothing answers discovery at this address.
    const std::string silent = "wss://127.0.0.1:9";
    const std::vector<Case> cases{
        {"token file never published",
         {{"TMBR_CONTROLLER_URLS", controller_address()}, {"TMBR_SELF_ENROLL_FILE", std::string(kTokenFile)}},
         "waiting for the controller to publish local enrollment", SIGTERM},
        {"configured controller silent", {{"TMBR_CONTROLLER_URLS", silent}}, "awaiting LAN enrollment", SIGINT},
        {"nobody on the LAN", {}, "awaiting LAN enrollment", SIGTERM},
    };
    // Each wait is mostly the worker's discovery window: the cases run side
    // by side, the first on this host (its controller), the others each on a
    // private host of its own.
    std::vector<std::unique_ptr<PrivateHost>> hosts;
    std::vector<std::unique_ptr<Process>> workers;
    for (const Case& item : cases) {
        if (workers.empty()) {
            workers.push_back(start_worker(item.env));
            continue;
        }
        auto other = PrivateHost::create();
        ASSERT_TRUE(other) << other.error();
        hosts.push_back(std::move(*other));
        workers.push_back(hosts.back()->start({TMBR_WORKER_BINARY, "run"}, worker_env(item.env)));
    }
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const Case& item = cases[index];
        SCOPED_TRACE(item.name);
        const auto& worker = workers[index];
        ASSERT_TRUE(worker->wait_for_err(item.waiting)) << worker->err();
        worker->send_signal(item.signal);
        const auto exit = worker->wait_exit();
        ASSERT_TRUE(exit) << worker->err();
        EXPECT_EQ(exit->code, 0) << worker->err();
        EXPECT_EQ(exit->signal, 0) << worker->err();
        EXPECT_TRUE(find_event(worker->err(), "shutting down")) << worker->err();
    }
}

// A configured controller that does not answer LAN discovery: the operator is
// told once how to enroll with a token, while the worker keeps asking.
TEST_F(WorkerEnrollment, AnUnansweredControllerAddressExplainsTokenEnrollmentOnce) {
    auto worker = start_worker({{"TMBR_CONTROLLER_URLS", "wss://127.0.0.1:9"}});
    // Two unanswered attempts (5 s windows, 2 s apart).
    const auto attempts = [&] {
        std::size_t count = 0;
        for (const auto& event : log_events(worker->err())) {
            count += event["fields"].value("message", "") == "awaiting LAN enrollment" ? 1 : 0;
        }
        return count;
    };
    for (int i = 0; i < 300 && attempts() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_GE(attempts(), 2u) << worker->err();
    std::vector<nlohmann::json> hints;
    for (const auto& event : log_events(worker->err())) {
        const std::string message = event["fields"].value("message", "");
        if (message.starts_with("no configured controller answered LAN discovery")) hints.push_back(event);
    }
    ASSERT_EQ(hints.size(), 1u) << worker->err();
    EXPECT_EQ(hints[0].value("level", ""), "WARN");
    const std::string text = hints[0]["fields"].value("message", "");
    EXPECT_NE(text.find("tamber-worker enroll --controller wss://127.0.0.1:9 --token-stdin"), std::string::npos) << text;
    EXPECT_EQ(hints[0]["fields"].value("controller_urls", ""), "wss://127.0.0.1:9");
    worker->send_signal(SIGTERM);
    ASSERT_TRUE(worker->wait_exit());
}

// A stand-in for a controller's LAN announcer: answers every query datagram
// on the discovery port of the private network with one announce.
class FakeAnnouncer {
public:
    FakeAnnouncer(const PrivateHost& host, std::string announce) : announce_(std::move(announce)) {
        socket_ = host.in_network([] {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(48700);
            address.sin_addr.s_addr = htonl(INADDR_ANY);
            if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                throw std::runtime_error("cannot bind the announcer");
            }
            return fd;
        });
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeAnnouncer() {
        stop_ = true;
        thread_.join();
        ::close(socket_);
    }

    std::vector<std::string> queries() const {
        std::lock_guard lock(mutex_);
        return queries_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd ready{.fd = socket_, .events = POLLIN, .revents = 0};
            if (::poll(&ready, 1, 50) != 1) continue;
            char buffer[4096];
            sockaddr_in sender{};
            socklen_t sender_size = sizeof sender;
            const ssize_t n =
                ::recvfrom(socket_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &sender_size);
            if (n <= 0) continue;
            {
                std::lock_guard lock(mutex_);
                queries_.emplace_back(buffer, static_cast<std::size_t>(n));
            }
            ::sendto(socket_, announce_.data(), announce_.size(), 0, reinterpret_cast<const sockaddr*>(&sender),
                     sender_size);
        }
    }

    std::string announce_;
    int socket_ = -1;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> queries_;
    std::thread thread_;
};

// The announce of the test controller, as its LAN announcer would send it.
std::string announce_of(const TestController& controller, std::string_view enrollment_mode) {
    const nlohmann::json announce{
        {"v", 2},
        {"kind", "tamber.announce"},
        {"cluster", "default"},
        {"host", "127.0.0.1"},
        {"mtls_port", controller.port()},
        {"spki_pin", controller.spki_pin()},
        {"enrollment_mode", enrollment_mode},
        {"enrollment_expires_at", nullptr},
    };
    return announce.dump();
}

TEST_F(WorkerEnrollment, EnrollsThroughLanDiscoveryOfAnAnnouncingController) {
    FakeAnnouncer announcer(host(), announce_of(*controller_, "automatic"));

    // No controller address and no token: the worker looks for a controller on the LAN.
    auto worker = start_worker({});
    auto session = controller_->wait_for_session(0, kWait);
    ASSERT_TRUE(session) << worker->err();
    expect_registration(*session);
    expect_host_status(*session);

    const auto searching = find_event(worker->err(), "not enrolled; searching for a controller on the LAN");
    ASSERT_TRUE(searching) << worker->err();
    EXPECT_EQ(searching->value("cluster", ""), "default");
    EXPECT_TRUE(find_event(worker->err(), "LAN enrollment accepted and persisted")) << worker->err();
    EXPECT_EQ(requests_to("/enroll/discovery"), 1u);
    EXPECT_EQ(requests_to("/enroll"), 0u);
    ASSERT_FALSE(announcer.queries().empty());
    const auto query = nlohmann::json::parse(announcer.queries().front(), nullptr, false);
    EXPECT_EQ(query.value("kind", ""), "tamber.query") << announcer.queries().front();
    EXPECT_EQ(query.value("cluster", ""), "default") << announcer.queries().front();
    EXPECT_EQ(body_of(host().http_get(kHealthPort)), kHealthWorker);
    expect_clean_stop(*worker, SIGTERM);
}

// A controller that refuses tokenless enrollment: the worker stays up waiting
// for an explicit token, says so on its health endpoint, and a signal ends it
// quietly with status 0.
TEST_F(WorkerEnrollment, RefusedTokenlessEnrollmentWaitsForAnExplicitToken) {
    controller_->set_discovery_mode(testing::DiscoveryMode::ip_blocked);
    FakeAnnouncer announcer(host(), announce_of(*controller_, "approval"));
    auto worker = start_worker({});

    ASSERT_TRUE(worker->wait_for_err("tokenless LAN enrollment was rejected; waiting for explicit token enrollment"))
        << worker->err();
    EXPECT_EQ(body_of(host().http_get(kHealthPort)),
              R"({"status":"healthy","mode":"awaiting_enrollment","detail":"explicit_token_required"})");
    EXPECT_EQ(requests_to("/enroll/discovery"), 1u);
    EXPECT_FALSE(std::filesystem::exists(host().path("/etc/tamber/identity/identity.json")));

    worker->send_signal(SIGTERM);
    const auto exit = worker->wait_exit();
    ASSERT_TRUE(exit) << worker->err();
    EXPECT_EQ(exit->code, 0) << worker->err();
    EXPECT_FALSE(find_event(worker->err(), "shutting down")) << worker->err();
    EXPECT_EQ(controller_->session_count(), 0u);
}

// The controller program that `make run` shows: it writes what a worker needs
// to enroll, and prints the registration and the host status reply.
TEST_F(WorkerEnrollment, ControllerProgramEnrollsAWorkerAndShowsItsHostStatus) {
    auto controller = host().start({TMBR_TEST_CONTROLLER_BINARY, "--dir", "/run/test-controller"}, {});
    ASSERT_TRUE(controller->wait_for_out("enrollment files written")) << controller->out() << controller->err();

    std::map<std::string, std::string> env;
    std::istringstream lines(host().read_file("/run/test-controller/worker.env").value_or(""));
    for (std::string line; std::getline(lines, line);) {
        const auto equals = line.find('=');
        if (equals != std::string::npos) env.emplace(line.substr(0, equals), line.substr(equals + 1));
    }
    ASSERT_TRUE(env.contains("TMBR_CONTROLLER_URLS") && env.contains("TMBR_SELF_ENROLL_FILE"));
    auto worker = start_worker(env);

    EXPECT_TRUE(controller->wait_for_out("<- (session 0) worker:register")) << controller->out() << worker->err();
    EXPECT_TRUE(controller->wait_for_out("<- (session 0) worker:command_response")) << controller->out();
    EXPECT_TRUE(controller->wait_for_out("\"success\": true")) << controller->out();
    EXPECT_NE(controller->out().find("<- HTTPS POST /enroll"), std::string::npos) << controller->out();

    // Ctrl-C reaches both.
    expect_clean_stop(*worker, SIGINT);
    controller->send_signal(SIGINT);
    const auto stopped = controller->wait_exit();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->code, 0) << controller->err();
    EXPECT_TRUE(controller->wait_for_out("stopping (SIGINT)"));
}

}  // namespace
}  // namespace tamber_worker::e2e
