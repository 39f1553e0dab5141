// cmd:app_preflight's rows against real sockets, a Docker Engine stand-in (for
// the daemon's answers and the bridge network's gateway) and /proc-style
// files written by the test.
#include <filesystem>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "containers/apps_preflight.hpp"
#include "support/config_fixtures.hpp"
#include "support/docker_engine_stub.hpp"
#include "support/file_helpers.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::containers {

// Failed comparisons show the row.
inline void PrintTo(const PreflightCheck& check, std::ostream* out) {
    *out << "{" << check.id << ", " << check.verdict << ", \"" << check.detail << "\", \"" << check.fix << "\"}";
}

}  // namespace tamber_worker::containers

namespace tamber_worker::containers::apps_preflight_tests {
namespace {

namespace fs = std::filesystem;
using boost::asio::ip::tcp;

// A loopback listener that accepts nothing; its port is taken while it lives.
struct PreflightListener {
    boost::asio::io_context io;
    // This constructor also starts listening, and the kernel completes incoming connections into
    // the backlog. A connect therefore succeeds though accept is never called, which is enough to
    // play a proxy that answers.
    tcp::acceptor acceptor{io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)};
    [[nodiscard]] std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

// A port nothing listens on (bound, then released).
std::uint16_t preflight_closed_port() {
    // The port is read before the listener is destroyed, and destruction closes the socket. A
    // later connect is refused and a later bind succeeds, unless something else takes the port
    // meanwhile.
    PreflightListener listener;
    return listener.port();
}

// Starts from a node on which no check fails: a data folder, enough memory, an answering daemon
// and a listening proxy. Tests then change an input and look at the row it feeds.
class AppsPreflight : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_ / "data");
        write_manifest((dir_ / "data").string());
        // MemAvailable is 4096 * 1024 = 4194304 bytes, exactly what payload() asks for. The
        // neighbouring values would give other verdicts: MemFree would fail the default request,
        // and MemTotal would pass the request in MemoryRows that is one byte too large.
        testing::write_text(host_.meminfo, "MemTotal:  8000 kB\nMemAvailable:   4096 kB\nMemFree: 1 kB\n");
        testing::write_text(host_.osrelease, "6.8.0-45-generic\n");
        env_.set("DOCKER_HOST", stub_.docker_host());
        stub_.script_json("/_ping", "OK");
    }

    void write_manifest(const std::string& data_root) {
        json::Value manifest = json::Value::object();
        manifest["image"] = "";
        manifest["dataRoot"] = data_root;
        testing::write_text(dir_ / "manifest.json", json::dump(manifest));
    }

    // A request without the two kernel keys gives five rows, with both it gives six. Keys in
    // changes, which must be a valid JSON object, replace these defaults.
    json::Value payload(std::string_view changes = "{}") const {
        json::Value value = json::Value::object();
        value["dataSubdir"] = "apps/chat";
        value["hostPort"] = 0;
        value["minFreeBytes"] = 0;
        value["minMemoryBytes"] = 4096 * 1024;
        value["proxyBaseUrl"] = fmt::format("http://127.0.0.1:{}/v1", proxy_.port());
        value.update(*json::parse(changes));
        return value;
    }

    // Passes host_, so memory and kernel release come from the test's files and not from the
    // machine; free disk space is still the real figure.
    std::expected<std::vector<PreflightCheck>, router::CommandError> run(json::Value request) {
        return runtime_.run(run_app_preflight(std::move(request), dir_ / "manifest.json", host_));
    }

    // The row with this id; fails the test when there is none.
    PreflightCheck row(std::string_view changes, std::string_view id) {
        const auto checks = run(payload(changes));
        EXPECT_TRUE(checks) << checks.error().display();
        if (checks) {
            for (const auto& check : *checks) {
                if (check.id == id) return check;
            }
        }
        // Also reached when the command itself failed. The empty check returned lets later
        // comparisons fail instead of crash.
        ADD_FAILURE() << "no row " << id;
        return {};
    }

    testing::TempDir dir_;
    testing::DockerEngineStub stub_{dir_ / "docker.sock"};
    testing::ScopedEnv env_;
    PreflightHost host_{.meminfo = dir_ / "meminfo", .osrelease = dir_ / "osrelease"};
    PreflightListener proxy_;
    test_support::RunningRuntime runtime_{2, 1};
};

TEST_F(AppsPreflight, AllChecksPassInOrder) {
    const auto checks = run(payload(R"({"kernelIncompatibleFrom":"6.11","kernelIncompatibleReason":"the GPU driver breaks."})"));
    ASSERT_TRUE(checks) << checks.error().display();
    const std::string data_root = (dir_ / "data").string();
    // Six rows because both kernel keys are present. The index comparisons below need this
    // assertion to stay in range.
    ASSERT_EQ(checks->size(), 6u);
    EXPECT_EQ((*checks)[0], (PreflightCheck{"docker", "pass", "the Docker daemon answers", ""}));
    EXPECT_EQ((*checks)[1].id, "disk");
    EXPECT_EQ((*checks)[1].verdict, "pass");
    EXPECT_TRUE((*checks)[1].detail.ends_with(" free on " + data_root + ", 0.0 GiB needed")) << (*checks)[1].detail;
    // Port 0 means any free port when binding, so the default request does not depend on what the
    // machine has in use.
    EXPECT_EQ((*checks)[2], (PreflightCheck{"port", "pass", "port 0 is free", ""}));
    // 4194304 bytes are about 0.004 GiB, which one decimal rounds to 0.0 on both sides.
    EXPECT_EQ((*checks)[3], (PreflightCheck{"memory", "pass", "0.0 GiB available, 0.0 GiB needed", ""}));
    EXPECT_EQ((*checks)[4], (PreflightCheck{"proxy", "pass",
                                            fmt::format("the proxy answers at 127.0.0.1:{}", proxy_.port()), ""}));
    // Versions compare number by number: 8 is below 11, although 6.8 read as a decimal would be
    // above 6.11.
    EXPECT_EQ((*checks)[5], (PreflightCheck{"kernel", "pass", "Linux 6.8 is below the 6.11 this install refuses", ""}));
    EXPECT_EQ(json::dump(preflight_reply({(*checks)[0]})),
              R"({"checks":[{"id":"docker","verdict":"pass","detail":"the Docker daemon answers","fix":""}]})");
}

TEST_F(AppsPreflight, DockerRows) {
    // Nothing exists at this path, which must read as Docker not being installed. The case further
    // down differs: a daemon is there but answers with an error, so the advice is to start it.
    env_.set("DOCKER_HOST", "unix://" + (dir_ / "missing.sock").string());
    const auto checks = run(payload());
    ASSERT_TRUE(checks);
    EXPECT_EQ((*checks)[0], (PreflightCheck{"docker", "fail",
                                            "no Docker socket on this node: capability unavailable: docker socket "
                                            "unavailable: Socket not found: " + (dir_ / "missing.sock").string(),
                                            "Install Docker on this node, or pick another one."}));
    // A missing socket does not cut the run short: the other four rows are still returned.
    EXPECT_EQ(checks->size(), 5u);

    env_.set("DOCKER_HOST", stub_.docker_host());
    stub_.script("/_ping", {500, R"({"message":"daemon is sick"})"});
    const auto down = row("{}", "docker");
    EXPECT_EQ(down.verdict, "fail");
    EXPECT_TRUE(down.detail.starts_with("the Docker daemon did not answer: ")) << down.detail;
    EXPECT_NE(down.detail.find("daemon is sick"), std::string::npos);
    EXPECT_EQ(down.fix, "Start Docker on this node, then try again.");
}

TEST_F(AppsPreflight, DiskRows) {
    const std::string data_root = (dir_ / "data").string();
    // The largest unsigned 64-bit number, 2^64 - 1, so no disk can satisfy it and the value must
    // not turn negative on its way. In GiB it is 2^64 / 2^30 = 2^34 = 17179869184, the figure
    // expected below.
    const auto short_of_space = row(R"({"minFreeBytes":18446744073709551615})", "disk");
    EXPECT_EQ(short_of_space.verdict, "fail");
    EXPECT_TRUE(short_of_space.detail.starts_with("only ")) << short_of_space.detail;
    EXPECT_TRUE(short_of_space.detail.ends_with(" free on " + data_root + ", 17179869184.0 GiB needed"));
    EXPECT_EQ(short_of_space.fix, "Free disk space on this node, or install on a node with more room.");

    // A blank root counts as none declared, and the verdict is unknown rather than fail, since
    // nothing was measured.
    write_manifest("  ");
    EXPECT_EQ(row("{}", "disk"), (PreflightCheck{"disk", "unknown",
                                                 "this node's manifest declares no data root, so free space cannot be "
                                                 "measured", ""}));
    // The padding must be trimmed before the path is used, as the detail shows it bare. The folder
    // does not exist, so there is no free space to read.
    write_manifest(" " + (dir_ / "absent").string() + "\n");
    EXPECT_EQ(row("{}", "disk"), (PreflightCheck{"disk", "unknown",
                                                 "free space on " + (dir_ / "absent").string() + " could not be read",
                                                 ""}));
}

TEST_F(AppsPreflight, PortHeldByAnotherListenerFails) {
    boost::asio::io_context io;
    // Held on all IPv4 addresses, so the check finds the port taken whichever of them it tries.
    tcp::acceptor holder(io, tcp::endpoint(boost::asio::ip::address_v4::any(), 0));
    const std::uint16_t port = holder.local_endpoint().port();
    EXPECT_EQ(row(fmt::format(R"({{"hostPort":{}}})", port), "port"),
              (PreflightCheck{"port", "fail", fmt::format("port {} is already in use (Address already in use)", port),
                              "Stop whatever holds that port on this node, or uninstall the application that took it."}));
    const std::uint16_t free_port = preflight_closed_port();
    EXPECT_EQ(row(fmt::format(R"({{"hostPort":{}}})", free_port), "port").verdict, "pass");
}

TEST_F(AppsPreflight, MemoryRows) {
    // Exactly the available amount passes, and one byte more fails: 4194305 against 4194304. Both
    // print as 0.0 GiB, so the verdict has to come from the bytes and not from the rounded
    // figures.
    EXPECT_EQ(row(R"({"minMemoryBytes":4194304})", "memory").verdict, "pass");
    EXPECT_EQ(row(R"({"minMemoryBytes":4194305})", "memory"),
              (PreflightCheck{"memory", "fail", "only 0.0 GiB available, 0.0 GiB needed",
                              "Free memory on this node, or install on a node with more."}));
    // A readable file without MemAvailable and, below, no file at all give the same row; MemTotal
    // is not taken as a substitute.
    testing::write_text(host_.meminfo, "MemTotal: 8000 kB\n");
    const PreflightCheck unreadable{"memory", "unknown", "available memory could not be read on this node", ""};
    EXPECT_EQ(row("{}", "memory"), unreadable);
    fs::remove(host_.meminfo);
    EXPECT_EQ(row("{}", "memory"), unreadable);
}

TEST_F(AppsPreflight, ProxyRows) {
    // A refused connection is a fail. An address that cannot be parsed, for want of a scheme or a
    // numeric port, is unknown instead, as in the two cases after it.
    const std::uint16_t closed = preflight_closed_port();
    EXPECT_EQ(row(fmt::format(R"({{"proxyBaseUrl":"http://127.0.0.1:{}"}})", closed), "proxy"),
              (PreflightCheck{"proxy", "fail", fmt::format("the application would not reach the proxy at 127.0.0.1:{}", closed),
                              "Publish the proxy port on an address this node can reach, or the application will start "
                              "and serve nothing."}));
    EXPECT_EQ(row(R"({"proxyBaseUrl":"proxy.lan:3128"})", "proxy"),
              (PreflightCheck{"proxy", "unknown", "proxy.lan:3128 is not an address this check can parse", ""}));
    EXPECT_EQ(row(R"({"proxyBaseUrl":"http://proxy.lan:abc"})", "proxy").verdict, "unknown");

    // host.docker.internal is reached through the bridge network's gateway.
    const std::string url = fmt::format(R"({{"proxyBaseUrl":"http://host.docker.internal:{}/v1"}})", proxy_.port());
    // The first entry has no gateway, so the search must go on to the second. That gateway is
    // loopback, where proxy_ listens, so a pass shows the connection went to the gateway's
    // address.
    stub_.script_json("/networks/bridge",
                      R"({"Name":"bridge","IPAM":{"Config":[{"Subnet":"10.9.0.0/16"},{"Gateway":"127.0.0.1"}]}})");
    EXPECT_EQ(row(url, "proxy"),
              (PreflightCheck{"proxy", "pass",
                              fmt::format("the proxy answers at host.docker.internal (127.0.0.1:{})", proxy_.port()), ""}));
    // An empty gateway, a null list and a 404 from the engine end in this same row: with no
    // address to try, the proxy neither passes nor fails.
    const PreflightCheck unknown_gateway{"proxy", "unknown",
                                         "the address host.docker.internal resolves to on this node is unknown", ""};
    stub_.script_json("/networks/bridge", R"({"Name":"bridge","IPAM":{"Config":[{"Gateway":""}]}})");
    EXPECT_EQ(row(url, "proxy"), unknown_gateway);
    stub_.script_json("/networks/bridge", R"({"Name":"bridge","IPAM":{"Config":null}})");
    EXPECT_EQ(row(url, "proxy"), unknown_gateway);
    stub_.script("/networks/bridge", {404, R"({"message":"network bridge not found"})"});
    EXPECT_EQ(row(url, "proxy"), unknown_gateway);
    env_.set("DOCKER_HOST", "unix://" + (dir_ / "missing.sock").string());
    const auto without_docker = row(url, "proxy");
    EXPECT_EQ(without_docker.verdict, "unknown");
    EXPECT_TRUE(without_docker.detail.starts_with(
        "the host gateway could not be resolved without Docker: capability unavailable: docker socket unavailable"))
        << without_docker.detail;
}

TEST_F(AppsPreflight, KernelRows) {
    const std::string reason = R"("kernelIncompatibleReason":"its driver crashes there.")";
    const auto kernel = [&](std::string_view release, std::string_view from) {
        testing::write_text(host_.osrelease, release);
        return row(fmt::format(R"({{"kernelIncompatibleFrom":"{}",{}}})", from, reason), "kernel");
    };
    const std::string fix = "Install this application on a node with an older kernel, or wait for a compatible image upstream.";
    EXPECT_EQ(kernel("6.8.0-45-generic\n", "6.11").verdict, "pass");
    // The bound itself is refused: 6.11.2 counts as 6.11, which is not below 6.11. The third
    // number plays no part.
    EXPECT_EQ(kernel("6.11.2\n", "6.11"),
              (PreflightCheck{"kernel", "fail", "this node runs Linux 6.11, and its driver crashes there.", fix}));
    // The major number decides first: 7.0 is newer than 6.11 even though 0 is below 11.
    EXPECT_EQ(kernel("7.0\n", "6.11").verdict, "fail");
    // 10 is above 9 as a number, though "10" sorts before "9" as text, and the lower minor number
    // must not matter.
    EXPECT_EQ(kernel("10.1\n", "9.30"), (PreflightCheck{"kernel", "fail", "this node runs Linux 10.1, and its driver crashes there.", fix}));
    // A release or bound that does not parse gives unknown, not fail; the blanks around odd are
    // gone from the detail.
    EXPECT_EQ(kernel(" odd \n", "6.11"),
              (PreflightCheck{"kernel", "unknown", "cannot compare kernel odd with 6.11", ""}));
    EXPECT_EQ(kernel("6.8\n", "next"), (PreflightCheck{"kernel", "unknown", "cannot compare kernel 6.8 with next", ""}));
    fs::remove(host_.osrelease);
    EXPECT_EQ(row(fmt::format(R"({{"kernelIncompatibleFrom":"6.11",{}}})", reason), "kernel"),
              (PreflightCheck{"kernel", "unknown", "cannot read the kernel version: No such file or directory", ""}));

    // Only one of the two keys, or a null: no kernel row.
    for (const std::string_view changes : {R"({"kernelIncompatibleFrom":"6.11"})",
                                           R"({"kernelIncompatibleReason":"x"})",
                                           R"({"kernelIncompatibleFrom":"6.11","kernelIncompatibleReason":null})"}) {
        const auto checks = run(payload(changes));
        ASSERT_TRUE(checks);
        EXPECT_EQ(checks->size(), 5u) << changes;
    }
}

// These inputs end the whole command with an error and no rows, unlike the failed checks above,
// which come back as rows.
TEST_F(AppsPreflight, CommandErrors) {
    const auto outside = run(payload(R"({"dataSubdir":"data/chat"})"));
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().display(), "bad payload: invalid dataSubdir data/chat: expected a path under apps/");
    // The stub saw no request, so the payload is validated before the engine is contacted.
    EXPECT_TRUE(stub_.requests().empty());
    const auto missing = run(*json::parse(R"({"dataSubdir":"apps/chat"})"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "bad payload: missing field `hostPort`");

    // Up to the NUL the host is the listening proxy; the row would pass for another host.
    json::Value cut_short = payload();
    cut_short["proxyBaseUrl"] = fmt::format("http://127.0.0.1{}.evil:{}/v1", std::string(1, '\0'), proxy_.port());
    const auto refused = run(cut_short);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "bad payload: proxyBaseUrl must not contain a NUL byte");

    // A missing manifest ends the command, whereas a readable one with a blank dataRoot just makes
    // the disk row unknown.
    fs::remove(dir_ / "manifest.json");
    const auto unreadable = run(payload());
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().display().starts_with("cannot read manifest: ")) << unreadable.error().display();
}

}  // namespace
}  // namespace tamber_worker::containers::apps_preflight_tests
