// The private host itself and the controller program: what the other
// end-to-end tests and `make run` rely on.
#include <algorithm>
#include <csignal>
#include <filesystem>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "e2e/worker_fixture.hpp"

namespace tamber_worker::e2e {
namespace {

using PrivateHostItself = PrivateHostTest;

TEST_F(PrivateHostItself, FixedPathsArePrivateAndEmpty) {
    for (const std::string dir : {"/etc/tamber", "/var/lib/tamber", "/run"}) {
        SCOPED_TRACE(dir);
        EXPECT_TRUE(std::filesystem::is_empty(host().path(dir)));
        host().write_file(dir + "/probe", "written by the test\n");
        // A process inside sees what the test wrote there, and the host does not.
        auto reader = host().start({"cat", dir + "/probe"}, {});
        ASSERT_TRUE(reader->wait_exit());
        EXPECT_EQ(reader->out(), "written by the test\n");
        EXPECT_FALSE(std::filesystem::exists(dir + "/probe"));
    }

    // Where the host has no /etc/tamber, making the private one leaves none behind.
    const bool had_etc_tamber = std::filesystem::exists("/etc/tamber");
    const bool had_var_lib_tamber = std::filesystem::exists("/var/lib/tamber");
    {
        auto second = PrivateHost::create();
        ASSERT_TRUE(second) << second.error();
        EXPECT_TRUE(std::filesystem::is_directory((*second)->path("/etc/tamber")));
        EXPECT_FALSE(std::filesystem::exists((*second)->path("/etc/tamber/probe")));
    }
    EXPECT_EQ(std::filesystem::exists("/etc/tamber"), had_etc_tamber);
    EXPECT_EQ(std::filesystem::exists("/var/lib/tamber"), had_var_lib_tamber);
}

TEST_F(PrivateHostItself, LoopbackIsTheOnlyNetworkAndItIsShared) {
    auto links = host().start({"ip", "-o", "link", "show"}, {});
    ASSERT_TRUE(links->wait_exit());
    const std::string listing = links->out();
    EXPECT_NE(listing.find(": lo: <LOOPBACK,UP"), std::string::npos) << listing;
    EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 1) << listing;

    // A listener made from the test's side of the private network takes a
    // connection from a process inside; the host's loopback does not reach it.
    const auto [listener, port] = host().in_network([] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 4) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("cannot listen in the private network");
        }
        return std::pair{fd, ntohs(address.sin_port)};
    });
    auto client = host().start({"bash", "-c", fmt::format("echo hello >/dev/tcp/127.0.0.1/{}", port)}, {});
    pollfd ready{.fd = listener, .events = POLLIN, .revents = 0};
    ASSERT_EQ(::poll(&ready, 1, 20'000), 1);
    const int connection = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(connection, 0);
    char buffer[16] = {};
    EXPECT_EQ(::recv(connection, buffer, sizeof buffer, MSG_WAITALL), 6);
    EXPECT_STREQ(buffer, "hello\n");
    ::close(connection);
    ASSERT_TRUE(client->wait_exit());

    const int outside = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Another process may hold the same port on the host's loopback; what
    // matters is that this listener gets nothing from there (a connection
    // made here would be waiting in its queue by the time connect returns).
    (void)::connect(outside, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::close(outside);
    ready.revents = 0;
    EXPECT_EQ(::poll(&ready, 1, 0), 0);
    ::close(listener);
}

// The controller program writes what a worker needs to enroll; the `enroll`
// subcommand of the real worker uses it, and the program shows the request.
TEST_F(PrivateHostItself, ControllerProgramServesEnrollment) {
    auto controller = host().start({TMBR_TEST_CONTROLLER_BINARY, "--dir", "/run/test-controller"}, {});
    ASSERT_TRUE(controller->wait_for_out("enrollment files written")) << controller->out() << controller->err();

    const std::string url = host().read_file("/run/test-controller/controller-url").value_or("");
    ASSERT_TRUE(url.starts_with("wss://127.0.0.1:") && url.ends_with("\n")) << url;
    const std::string address = url.substr(0, url.size() - 1);
    EXPECT_EQ(host().read_file("/run/test-controller/worker.env"),
              fmt::format("TMBR_CONTROLLER_URLS={}\nTMBR_SELF_ENROLL_FILE=/run/test-controller/enroll-token\n", address));
    const auto token_mode = std::filesystem::status(host().path("/run/test-controller/enroll-token")).permissions();
    EXPECT_EQ(token_mode, std::filesystem::perms(0600));
    EXPECT_TRUE(host().read_file("/run/test-controller/ca.pem").value_or("").starts_with("-----BEGIN CERTIFICATE-----"));

    auto enroll = host().start({"sh", "-c",
                                fmt::format("exec {} enroll --controller {} --token-stdin "
                                            "</run/test-controller/enroll-token",
                                            TMBR_WORKER_BINARY, address)},
                               worker_env());
    const auto enrolled = enroll->wait_exit();
    ASSERT_TRUE(enrolled);
    EXPECT_EQ(enrolled->code, 0) << enroll->err();
    EXPECT_NE(enroll->out().find("[worker] enrolled."), std::string::npos) << enroll->out();
    const auto identity =
        nlohmann::json::parse(host().read_file("/etc/tamber/identity/identity.json").value_or("null"), nullptr, false);
    EXPECT_EQ(identity.value("controller_url", ""), address + "/ws/worker") << identity.dump();
    EXPECT_TRUE(controller->wait_for_out("<- HTTPS POST /enroll")) << controller->out();

    controller->send_signal(SIGTERM);
    const auto stopped = controller->wait_exit();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->code, 0) << controller->err();
    EXPECT_NE(controller->out().find("stopping (SIGTERM)"), std::string::npos) << controller->out();
}

}  // namespace
}  // namespace tamber_worker::e2e
