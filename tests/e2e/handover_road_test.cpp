// Self-update with a handover, end to end: the real worker, installed inside
// a private host, updates itself from a loopback release endpoint serving a
// newer build signed with the test key, starts its replacement and hands it
// the host while clients keep streaming relay requests through the data
// gateway to a stand-in engine. A datagram socket stands in for systemd's
// notification socket, so the main-process transfer and its barrier are seen.
//
// The clients play the controller's proxies: they send to the gateway the
// controller points them at and, when it refuses (draining) or is gone, retry
// on the other generation's gateway; a request fails only when neither
// answers for several seconds. The longest wait a request saw is reported.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e/worker_fixture.hpp"
#include "support/child_process.hpp"
#include "support/config_fixtures.hpp"
#include "support/docker_engine_stub.hpp"
#include "support/loopback_http.hpp"
#include "support/notify_listener.hpp"
#include "support/test_controller.hpp"

namespace tamber_worker::e2e::handover_road {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTokenFile = "/etc/tamber/enroll-token";
constexpr std::string_view kInstalled = "/var/lib/tamber/bin/tamber-worker";
constexpr std::string_view kRecord = "/run/tamber/worker-handover.json";
constexpr std::string_view kMarker = "/var/lib/tamber/tamber-update.json";
constexpr std::string_view kIdentityDir = "/etc/tamber/identity";
constexpr std::string_view kDataToken = "e2e-data-token";
constexpr std::uint16_t kOldGateway = 8300;
constexpr std::uint16_t kNewGateway = 8302;
// How long a proxy keeps retrying one request over both gateways.
constexpr auto kRetryLimit = 5s;

std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The status of one relayed request, or 0 when no gateway answered.
long relay_once(std::uint16_t gateway, std::uint16_t engine, std::string_view path, const std::string& ca_file,
                std::chrono::milliseconds timeout = 10s) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return 0;
    const std::string url = fmt::format("https://127.0.0.1:{}/engine/{}{}", gateway, engine, path);
    const std::string authorization = fmt::format("Authorization: Bearer {}", kDataToken);
    curl_slist* headers = curl_slist_append(nullptr, authorization.c_str());
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t count, void* out) {
        static_cast<std::string*>(out)->append(data, size * count);
        return size * count;
    });
    long status = 0;
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return status;
}

// The error of a TCP connect to the loopback port (0: connected).
int connect_error(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 ? 0 : errno;
    ::close(fd);
    return result;
}

// Clients streaming relay requests, as the controller's proxies would.
class RelayClients {
public:
    RelayClients(const PrivateHost& host, std::uint16_t engine, std::string ca_file, std::size_t count)
        : engine_(engine), ca_file_(std::move(ca_file)) {
        for (std::size_t i = 0; i < count; ++i) {
            threads_.emplace_back([this, &host] { host.in_network([this] { return run(), 0; }); });
        }
    }
    ~RelayClients() { stop(); }

    // Where the controller points the proxies now.
    void prefer(std::uint16_t gateway) { preferred_ = gateway; }
    void stop() {
        stopping_ = true;
        for (auto& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
    }

    std::uint64_t succeeded() const { return succeeded_; }
    std::uint64_t failed() const { return failed_; }
    std::uint64_t retried() const { return retried_; }
    std::chrono::milliseconds longest_pause() const { return std::chrono::milliseconds(longest_ms_.load()); }

private:
    void run() {
        while (!stopping_) {
            const Clock::time_point started = Clock::now();
            std::uint16_t gateway = preferred_;
            bool answered = false;
            while (!answered && Clock::now() - started < kRetryLimit) {
                answered = relay_once(gateway, engine_, "/v1/stream", ca_file_) == 200;
                if (!answered) {
                    ++retried_;
                    gateway = gateway == kOldGateway ? kNewGateway : kOldGateway;
                    std::this_thread::sleep_for(20ms);
                }
            }
            if (!answered) {
                ++failed_;
                continue;
            }
            ++succeeded_;
            const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
            std::int64_t longest = longest_ms_;
            while (pause > longest && !longest_ms_.compare_exchange_weak(longest, pause)) {
            }
        }
    }

    std::uint16_t engine_;
    std::string ca_file_;
    std::atomic<std::uint16_t> preferred_{kOldGateway};
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> succeeded_{0};
    std::atomic<std::uint64_t> failed_{0};
    std::atomic<std::uint64_t> retried_{0};
    std::atomic<std::int64_t> longest_ms_{0};
    std::vector<std::thread> threads_;
};

// The notification socket, read all the time (a barrier is acknowledged
// when its datagram has been taken off the socket and its descriptor closed).
class NotifyReader {
public:
    NotifyReader() : thread_([this] { read(); }) {}
    ~NotifyReader() {
        stopping_ = true;
        thread_.join();
    }
    const std::string& address() const { return listener_.address(); }
    std::vector<std::string> datagrams() const {
        const std::lock_guard lock(mutex_);
        return datagrams_;
    }

private:
    void read() {
        while (!stopping_) {
            if (auto datagram = listener_.poll()) {
                const std::lock_guard lock(mutex_);
                datagrams_.push_back(std::move(*datagram));
            } else {
                std::this_thread::sleep_for(5ms);
            }
        }
    }

    testing::NotifyListener listener_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> datagrams_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

class HandoverRoad : public PrivateHostTest {
protected:
    void SetUp() override {
#if !defined(TMBR_TEST_SIGNING_KEY)
        GTEST_SKIP() << "this build embeds no test signing key";
#endif
        PrivateHostTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        curl_global_init(CURL_GLOBAL_DEFAULT);
        controller_ = host().in_network([] { return std::make_unique<testing::TestController>(); });
        host().write_file(kTokenFile, controller_->enrollment_token() + "\n", fs::perms(0600));

        // The engine answers each stream after a while, on a thread of its own.
        engine_ = host().in_network([] {
            return std::make_unique<testing::LoopbackHttpServer>(testing::LoopbackHttpServer::Reply{404, "no\n"});
        });
        engine_->set_route("/v1/stream", {.status = 200, .body = "streamed\n", .delay = 100ms});
        engine_->set_route("/v1/long", {.status = 200, .body = "long\n", .delay = 3000ms});
        engine_->set_route("/health", {.status = 200, .body = "ok\n"});

        // What Docker tells both generations: one engine container publishing the engine's port.
        docker_ = std::make_unique<testing::DockerEngineStub>(scratch_.path() / "docker.sock");
        docker_->script_json("/_ping", "OK");
        docker_->script_json(
            "/containers/json",
            Json::array({{{"Id", std::string(64, 'e')},
                          {"Names", {"/recipe-e2e"}},
                          {"Image", "tamber/test-engine:1"},
                          {"State", "running"},
                          {"Labels", Json::object()},
                          {"Ports", {{{"IP", "127.0.0.1"}, {"PrivatePort", 8000}, {"PublicPort", engine_->port()},
                                      {"Type", "tcp"}}}}}})
                .dump());

        // The running build, installed inside the host, and a newer one signed for the release endpoint.
        old_bytes_ = read_whole(TMBR_WORKER_BINARY);
        new_bytes_ = old_bytes_ + "\n# a newer build of the worker\n";
        fs::create_directories(host().path(kInstalled).parent_path());
        host().write_file(kInstalled, old_bytes_, fs::perms(0755));
        const fs::path unsigned_build = scratch_.path() / "tamber-worker";
        std::ofstream(unsigned_build, std::ios::binary) << new_bytes_;
#if defined(TMBR_TEST_SIGNING_KEY)
        const auto signed_build = testing::run_child(
            {"minisign", "-S", "-s", TMBR_TEST_SIGNING_KEY, "-m", unsigned_build.string(), "-t", "tamber e2e"});
        ASSERT_EQ(signed_build.exit_code, 0) << signed_build.err;
#endif
        release_ = host().in_network([] {
            return std::make_unique<testing::LoopbackHttpServer>(testing::LoopbackHttpServer::Reply{404, "no\n"});
        });
        release_->set_route("/tamber-worker", {.status = 200, .body = new_bytes_});
        release_->set_route("/tamber-worker.minisig",
                            {.status = 200, .body = read_whole(unsigned_build.string() + ".minisig")});

        // The gateway's certificate and token, and what the clients trust.
        const auto server = gateway_ca_.issue_server("localhost");
        fs::create_directories(host().path(kIdentityDir));
        host().write_file(fmt::format("{}/data_gateway_key.pem", kIdentityDir), server.key_pem, fs::perms(0600));
        host().write_file(fmt::format("{}/data_gateway_cert.pem", kIdentityDir), server.chain_pem, fs::perms(0600));
        host().write_file(fmt::format("{}/data_token", kIdentityDir), std::string(kDataToken) + "\n", fs::perms(0600));
        ca_file_ = (scratch_.path() / "gateway-ca.pem").string();
        std::ofstream(ca_file_) << gateway_ca_.cert_pem();
    }

    void TearDown() override {
        // The replacement is no child of this process: it is ended by its pid.
        if (replacement_pid_ > 0 && read_whole(fmt::format("/proc/{}/cmdline", replacement_pid_)).find("tamber-worker") !=
                                        std::string::npos) {
            ::kill(replacement_pid_, SIGKILL);
        }
        if (host_) {
            clients_.reset();
            // Servers made inside the private network are ended from there.
            host().in_network([this] {
                engine_.reset();
                release_.reset();
                return 0;
            });
        }
        PrivateHostTest::TearDown();
    }

    std::map<std::string, std::string> env() const {
        return {
            {"TMBR_CONTROLLER_URLS", "wss://" + controller_->authority()},
            {"TMBR_SELF_ENROLL_FILE", std::string(kTokenFile)},
            {"DISCOVERY_ENABLED", "false"},
            {"DOCKER_HOST", docker_->docker_host()},
            {"NOTIFY_SOCKET", notify_.address()},
            {"TMBR_CONTROLLER_RELEASE_URL", fmt::format("http://127.0.0.1:{}/", release_->port())},
            {"TMBR_DATA_PORT", std::to_string(kOldGateway)},
            {"TMBR_HANDOVER_DATA_PORT", std::to_string(kNewGateway)},
        };
    }

    std::shared_ptr<testing::WsSession> registered_session(std::size_t index) {
        auto session = controller_->wait_for_session(index, 60s);
        if (!session) return nullptr;
        if (!session->wait_for_type("worker:register", 30s)) return nullptr;
        session->send_register_ack();
        return session;
    }

    bool relays_through(std::uint16_t gateway) {
        const Clock::time_point deadline = Clock::now() + 30s;
        while (Clock::now() < deadline) {
            const long status =
                host().in_network([&] { return relay_once(gateway, engine_->port(), "/health", ca_file_, 2s); });
            if (status == 200) return true;
            std::this_thread::sleep_for(200ms);
        }
        return false;
    }

    std::optional<Json> record() {
        const auto text = host().read_file(kRecord);
        if (!text) return std::nullopt;
        auto parsed = Json::parse(*text, nullptr, false);
        if (parsed.is_discarded()) return std::nullopt;
        return parsed;
    }

    bool record_reaches(const std::function<bool(const Json&)>& wanted, std::chrono::milliseconds limit = 30s) {
        const Clock::time_point deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (const auto current = record(); current && wanted(*current)) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    static Json data_of(const std::optional<nlohmann::ordered_json>& response) {
        if (!response || !(*response)["payload"].value("success", false)) return Json();
        return (*response)["payload"]["data"];
    }

    // The old worker and its session, registered and relaying; the update
    // started in handover mode, and the replacement registered and relaying.
    struct Handover {
        std::unique_ptr<Process> old_worker;
        std::shared_ptr<testing::WsSession> old_session;
        std::shared_ptr<testing::WsSession> new_session;
        std::string generation;
    };

    Handover start_handover(RelayClients*& clients_out) {
        Handover handover;
        if (without_root_) {
            // Ended by setpriv's exec: the worker keeps its pid.
            auto environment = env();
            environment.erase("NOTIFY_SOCKET");
            handover.old_worker =
                start_worker(environment, {"--reuid=65534", "--regid=65534", "--clear-groups", std::string(kInstalled), "run"},
                             "/usr/bin/setpriv");
        } else {
            handover.old_worker = start_worker(env(), {"run"}, std::string(kInstalled));
        }
        handover.old_session = registered_session(0);
        if (!handover.old_session) {
            ADD_FAILURE() << "the worker did not register:\n" << handover.old_worker->err();
            return handover;
        }
        if (!relays_through(kOldGateway)) {
            ADD_FAILURE() << "nothing relays through the old gateway:\n" << handover.old_worker->err();
            return handover;
        }
        clients_ = std::make_unique<RelayClients>(host(), engine_->port(), ca_file_, 4);
        clients_out = clients_.get();
        std::this_thread::sleep_for(500ms);

        const auto updated = handover.old_session->command("cmd:host_update", Json{{"version", "2"}}, 60s);
        const Json reply = data_of(updated);
        if (!reply.value("handover", false)) {
            ADD_FAILURE() << (updated ? updated->dump() : "no reply") << "\n" << handover.old_worker->err();
            return handover;
        }
        EXPECT_EQ(reply["gatewayPort"], kNewGateway);
        handover.generation = reply.value("generation", "");
        // The old generation's session steps aside for the replacement's.
        EXPECT_TRUE(handover.old_session->wait_closed(10s)) << handover.old_worker->err();
        handover.new_session = registered_session(1);
        if (!handover.new_session) {
            ADD_FAILURE() << "the replacement did not register:\n" << handover.old_worker->err();
            return handover;
        }
        const auto registration = handover.new_session->wait_for_type("worker:register");
        EXPECT_EQ((*registration)["payload"].value("handoverGeneration", ""), handover.generation);
        EXPECT_TRUE(record_reaches([](const Json& r) { return r["state"] == "replacement_ready"; }));
        if (const auto current = record()) replacement_pid_ = (*current).value("replacementPid", 0);
        EXPECT_GT(replacement_pid_, 0);
        EXPECT_TRUE(relays_through(kNewGateway)) << handover.old_worker->err();
        return handover;
    }

    // The controller authorises the drain while a long stream is still open
    // on the old gateway, once the proxies moved to the replacement; returns
    // when the old generation drains that stream.
    std::thread drain_with_open_stream(Handover& handover, std::atomic<long>& long_status) {
        std::thread long_stream([this, &long_status] {
            long_status = host().in_network(
                [this] { return relay_once(kOldGateway, engine_->port(), "/v1/long", ca_file_, 20s); });
        });
        std::this_thread::sleep_for(300ms);
        clients_->prefer(kNewGateway);
        const auto drained = handover.new_session->command("cmd:handover_drain", Json{{"generation", handover.generation}});
        EXPECT_EQ(data_of(drained), (Json{{"ok", true}, {"generation", handover.generation}}))
            << (drained ? drained->dump() : "no reply");
        EXPECT_TRUE(record_reaches([](const Json& r) { return r["state"] == "draining" && r["activeStreams"] >= 1; }));
        return long_stream;
    }

    // Lets the relay clients finish what they sent, stops them and reports.
    void finish_relays(RelayClients& clients) {
        std::this_thread::sleep_for(500ms);
        clients.stop();
        report(clients);
    }

    // The previous build is installed again and the marker says why.
    void expect_rolled_back(const std::string& reason) {
        EXPECT_TRUE(installed() == old_bytes_) << "the previous build is back";
        EXPECT_EQ(marker().value("state", ""), "rolled_back");
        EXPECT_EQ(marker().value("rollback_reason", ""), reason);
    }

    // The old generation, serving on, ends with 0 on SIGTERM.
    static void expect_clean_end(Handover& handover) {
        handover.old_worker->send_signal(SIGTERM);
        const auto exit = handover.old_worker->wait_exit(30s);
        ASSERT_TRUE(exit);
        EXPECT_EQ(exit->code, 0) << handover.old_worker->err();
    }

    void report(const RelayClients& clients) {
        RecordProperty("relay_requests", std::to_string(clients.succeeded()));
        RecordProperty("relay_failures", std::to_string(clients.failed()));
        RecordProperty("longest_pause_ms", std::to_string(clients.longest_pause().count()));
        std::cout << fmt::format("[ relays   ] {} answered, {} failed, {} retried on the other gateway, longest pause {} ms\n",
                                 clients.succeeded(), clients.failed(), clients.retried(),
                                 clients.longest_pause().count());
        EXPECT_EQ(clients.failed(), 0u);
        EXPECT_GT(clients.succeeded(), 20u);
    }

    // Gives the host's folders (and the Docker Engine's socket) to the user a
    // worker without root runs as.
    void prepare_for_a_worker_without_root() {
        without_root_ = true;
        fs::create_directories(host().path("/run/tamber"));
        fs::create_directories(host().path("/run/lock"));
        fs::permissions(host().path("/run/lock"), fs::perms(01777));
        for (const char* folder : {"/etc/tamber", "/var/lib/tamber", "/run/tamber"}) {
            const fs::path root = host().path(folder);
            ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
            for (const auto& entry : fs::recursive_directory_iterator(root)) {
                ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
            }
        }
        fs::permissions(scratch_.path(), fs::perms(0755));
        fs::permissions(scratch_.path() / "docker.sock", fs::perms(0666));
    }

    std::string installed() { return read_whole(host().path(kInstalled)); }
    Json marker() { return Json::parse(host().read_file(kMarker).value_or("null"), nullptr, false); }

    testing::TempDir scratch_;
    testing::TestCa gateway_ca_ = testing::TestCa::create("e2e gateway CA");
    NotifyReader notify_;
    std::unique_ptr<testing::TestController> controller_;
    std::unique_ptr<testing::LoopbackHttpServer> engine_;
    std::unique_ptr<testing::LoopbackHttpServer> release_;
    std::unique_ptr<testing::DockerEngineStub> docker_;
    std::unique_ptr<RelayClients> clients_;
    std::string ca_file_;
    std::string old_bytes_;
    std::string new_bytes_;
    pid_t replacement_pid_ = 0;
    bool without_root_ = false;
};

bool gone(pid_t pid) {
    const std::string stat = read_whole(fmt::format("/proc/{}/stat", pid));
    const std::size_t separator = stat.rfind(") ");
    return stat.empty() || (separator != std::string::npos && stat[separator + 2] == 'Z');
}

bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (gone(pid)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST_F(HandoverRoad, TheReplacementTakesOverWithoutALostRelayRequest) {
    RelayClients* clients = nullptr;
    Handover handover = start_handover(clients);
    ASSERT_FALSE(HasFailure());
    std::atomic<long> long_status{0};
    std::thread long_stream = drain_with_open_stream(handover, long_status);

    // The old generation ends once its last stream ended and systemd took the replacement as main process.
    EXPECT_TRUE(ends_within(handover.old_worker->pid(), 30s)) << handover.old_worker->err();
    // Its gateway went with it: the replacement holds none of its listeners,
    // so a proxy still sending there is refused at once, not left waiting.
    // (Its threads may still be ending when its main thread shows as ended.)
    EXPECT_TRUE(host().in_network([] {
        const Clock::time_point deadline = Clock::now() + 10s;
        while (connect_error(kOldGateway) != ECONNREFUSED) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    })) << "the old gateway's port still takes connections";
    long_stream.join();
    EXPECT_EQ(long_status, 200) << "a stream open at the drain was cut";
    const auto complete = handover.new_session->wait_for_type("worker:handover_complete", 30s);
    ASSERT_TRUE(complete) << handover.old_worker->err();
    EXPECT_EQ((*complete)["payload"].value("generation", ""), handover.generation);
    EXPECT_FALSE((*complete)["payload"].contains("aborted"));

    const std::string main_pid = fmt::format("MAINPID={}\nSTATUS=Worker handover generation active", replacement_pid_);
    std::size_t transfers = 0;
    std::size_t barriers = 0;
    for (const std::string& datagram : notify_.datagrams()) {
        transfers += datagram == main_pid ? 1 : 0;
        barriers += datagram == "BARRIER=1" ? 1 : 0;
    }
    EXPECT_GE(transfers, 1u) << "the old generation named the replacement the main process";
    EXPECT_GE(barriers, 1u);

    finish_relays(*clients);

    const Json status = data_of(handover.new_session->command("cmd:handover_status"));
    EXPECT_EQ(status["ownsKernelLock"], true) << status.dump();
    EXPECT_EQ(status["handover"]["state"], "complete") << status.dump();
    EXPECT_TRUE(installed() == new_bytes_) << "the new build stays installed";
    EXPECT_EQ(marker().value("state", ""), "fresh");

    // The old process ended with 0; its output closes once the replacement (which shares it) ends too.
    ::kill(replacement_pid_, SIGTERM);
    const auto exit = handover.old_worker->wait_exit(30s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 0) << handover.old_worker->err();
}

// A worker without root holds only the earlier releases' lock file: its
// owner check, its replacement's keeper and the replacement's own check all
// look at that file, so it updates itself as a root worker does.
TEST_F(HandoverRoad, AWorkerWithoutRootHandsOverToItsReplacement) {
    prepare_for_a_worker_without_root();
    ASSERT_FALSE(HasFailure());
    RelayClients* clients = nullptr;
    Handover handover = start_handover(clients);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(host().read_file(kLockPath), fmt::format("{}\n", handover.old_worker->pid()));
    // Its lock is the earlier releases' file, its own; root's folder it cannot make.
    struct stat lock {};
    ASSERT_EQ(::lstat(host().path(kLockPath).c_str(), &lock), 0);
    EXPECT_EQ(lock.st_uid, 65534u);
    EXPECT_FALSE(fs::exists(host().path("/run/tamber-worker")));
    std::atomic<long> long_status{0};
    std::thread long_stream = drain_with_open_stream(handover, long_status);

    EXPECT_TRUE(ends_within(handover.old_worker->pid(), 30s)) << handover.old_worker->err();
    long_stream.join();
    EXPECT_EQ(long_status, 200) << "a stream open at the drain was cut";
    const auto complete = handover.new_session->wait_for_type("worker:handover_complete", 30s);
    ASSERT_TRUE(complete) << handover.old_worker->err();
    EXPECT_EQ((*complete)["payload"].value("generation", ""), handover.generation);
    finish_relays(*clients);

    const Json status = data_of(handover.new_session->command("cmd:handover_status"));
    EXPECT_EQ(status["ownsKernelLock"], true) << status.dump();
    EXPECT_EQ(status["handover"]["state"], "complete") << status.dump();
    EXPECT_EQ(host().read_file(kLockPath), fmt::format("{}\n", replacement_pid_));
    EXPECT_TRUE(installed() == new_bytes_) << "the new build stays installed";

    ::kill(replacement_pid_, SIGTERM);
    const auto exit = handover.old_worker->wait_exit(30s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 0) << handover.old_worker->err();
}

TEST_F(HandoverRoad, AnAbortMidDrainResumesTheOldGeneration) {
    RelayClients* clients = nullptr;
    Handover handover = start_handover(clients);
    ASSERT_FALSE(HasFailure());
    std::atomic<long> long_status{0};
    std::thread long_stream = drain_with_open_stream(handover, long_status);

    const auto aborted = handover.new_session->command("cmd:handover_abort", Json{{"generation", handover.generation}});
    EXPECT_EQ(data_of(aborted), (Json{{"ok", true}, {"generation", handover.generation}, {"oldResuming", true}}));
    EXPECT_TRUE(record_reaches([](const Json& r) { return r["state"] == "old_resumed"; })) << handover.old_worker->err();
    clients->prefer(kOldGateway);
    // The old generation, serving again, connects again; the controller lets
    // the replacement go and finalises the abort with the old generation.
    const auto resumed = registered_session(2);
    ASSERT_TRUE(resumed) << handover.old_worker->err();
    handover.new_session->close(1000, "handover aborted");
    const auto finalized = resumed->command("cmd:handover_abort_finalize", Json{{"generation", handover.generation}});
    EXPECT_EQ(data_of(finalized), (Json{{"ok", true}, {"generation", handover.generation}}));

    const auto complete = resumed->wait_for_type("worker:handover_complete", 60s);
    ASSERT_TRUE(complete) << handover.old_worker->err();
    EXPECT_EQ((*complete)["payload"]["aborted"], true);
    EXPECT_TRUE(gone(replacement_pid_)) << "reported only once the replacement is gone";
    EXPECT_FALSE(record()) << "the record is removed";
    long_stream.join();
    EXPECT_EQ(long_status, 200);

    finish_relays(*clients);
    expect_rolled_back("worker handover was aborted by the operator");
    EXPECT_TRUE(data_of(resumed->command("cmd:host_status")).is_object()) << "the old generation serves on";
    expect_clean_end(handover);
    // The replacement shares this output: it ended without a memory fault.
    EXPECT_EQ(handover.old_worker->err().find("AddressSanitizer"), std::string::npos) << handover.old_worker->err();
}

TEST_F(HandoverRoad, AReplacementKilledMidDrainIsAbandonedAndTheOldGenerationServesOn) {
    RelayClients* clients = nullptr;
    Handover handover = start_handover(clients);
    ASSERT_FALSE(HasFailure());
    std::atomic<long> long_status{0};
    std::thread long_stream = drain_with_open_stream(handover, long_status);

    ::kill(replacement_pid_, SIGKILL);
    EXPECT_TRUE(host().read_file(kRecord).has_value());
    const Clock::time_point deadline = Clock::now() + 30s;
    while (record() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(record()) << "the abandoned record is removed";
    clients->prefer(kOldGateway);
    long_stream.join();
    EXPECT_EQ(long_status, 200);

    finish_relays(*clients);
    expect_rolled_back(fmt::format("replacement worker exited during inference drain: signal: {}", SIGKILL));
    const auto resumed = registered_session(2);
    ASSERT_TRUE(resumed) << handover.old_worker->err();
    EXPECT_TRUE(data_of(resumed->command("cmd:host_status")).is_object()) << "the old generation serves on";
    expect_clean_end(handover);
}

}  // namespace
}  // namespace tamber_worker::e2e::handover_road
