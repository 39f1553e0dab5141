// The forward's URL guard against URL texts that parsers read differently,
// with real listeners on extra addresses of a private network namespace: the
// allowed ones on loopback, the forbidden ones (another host, a link-local
// address, the proxy of the environment) as tripwires that count every
// connection the kernel completes. No forbidden listener may see one.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "containers/http_forward.hpp"
#include "support/child_process.hpp"
#include "support/loopback_http.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::containers::http_forward_guard_test {
namespace {

constexpr const char* kInside = "TMBR_TEST_FORWARD_GUARD_INSIDE";
constexpr std::uint16_t kPort = 8080;

// A listener that must never be reached: it never accepts, it only counts
// the connections waiting in its queue.
class Tripwire {
public:
    Tripwire(const std::string& address, std::uint16_t port) : name_(fmt::format("{}:{}", address, port)) {
        const bool v6 = address.find(':') != std::string::npos;
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int one = 1;
        (void)::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_storage storage{};
        socklen_t length = 0;
        if (v6) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(port);
            ::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr);
            length = sizeof *in6;
        } else {
            auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
            in4->sin_family = AF_INET;
            in4->sin_port = htons(port);
            ::inet_pton(AF_INET, address.c_str(), &in4->sin_addr);
            length = sizeof *in4;
        }
        listening_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) == 0 && ::listen(fd_, 512) == 0;
    }
    ~Tripwire() { ::close(fd_); }
    Tripwire(const Tripwire&) = delete;
    Tripwire& operator=(const Tripwire&) = delete;

    [[nodiscard]] bool listening() const { return listening_; }
    [[nodiscard]] const std::string& name() const { return name_; }
    // Connections made since the last call.
    int take_connections() {
        int count = 0;
        for (int fd; (fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++count) ::close(fd);
        return count;
    }

private:
    std::string name_;
    int fd_ = -1;
    bool listening_ = false;
};

bool run_setup(const std::string& command) {
    const int status = std::system(command.c_str());
    EXPECT_EQ(status, 0) << command;
    return status == 0;
}

// The private namespace: extra addresses on loopback and a hosts file that
// points names where a careless check would be fooled.
bool prepare_namespace(const std::filesystem::path& directory) {
    std::ofstream hosts(directory / "hosts");
    hosts << "192.0.2.10 localhost\n"  // a pin to the resolver's first answer would go here
             "127.0.0.1 localhost\n"
             "::1 localhost\n"
             "192.0.2.10 evil.test 127.0.0.1.example localhost.\n"
             "127.0.0.1 listed.test\n"
             "169.254.169.254 listed-link.test\n";
    hosts.close();
    return run_setup("mount -n --make-rprivate /") &&
           run_setup(fmt::format("mount -n --bind {} /etc/hosts", (directory / "hosts").string())) &&
           run_setup("ip link set lo up") && run_setup("ip addr add 192.0.2.10/32 dev lo") &&
           run_setup("ip addr add 169.254.169.254/32 dev lo") && run_setup("ip addr add 127.0.0.2/8 dev lo") &&
           run_setup("ip -6 addr add fd00::10/128 dev lo nodad");
}

enum class Outcome { reaches, refused, either };

struct GuardCase {
    std::string url;
    Outcome outcome;
};

TEST(ForwardGuard, NoForbiddenListenerIsEverReached) {
    if (std::getenv(kInside) == nullptr) {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
        const auto result = testing::run_child(
            {"unshare", "--net", "--mount", "--", std::filesystem::read_symlink("/proc/self/exe").string(),
             "--gtest_filter=ForwardGuard.*"},
            {.env = {{kInside, "1"}}, .timeout = std::chrono::milliseconds(240000)});
        EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
        return;
    }
    const auto directory = std::filesystem::temp_directory_path() / fmt::format("forward-guard-{}", ::getpid());
    std::filesystem::create_directories(directory);
    ASSERT_TRUE(prepare_namespace(directory));
    // A proxy of the environment must never be used either.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        ::setenv(name, "http://192.0.2.10:8080", 1);
    }
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");

    std::vector<std::unique_ptr<Tripwire>> tripwires;
    for (const std::string address : {"192.0.2.10", "169.254.169.254", "fd00::10"}) {
        for (const std::uint16_t port : {kPort, std::uint16_t{80}, std::uint16_t{443}, std::uint16_t{8081}}) {
            tripwires.push_back(std::make_unique<Tripwire>(address, port));
            ASSERT_TRUE(tripwires.back()->listening()) << tripwires.back()->name();
        }
    }
    auto untouched = [&](const std::string& what) {
        for (auto& tripwire : tripwires) {
            EXPECT_EQ(tripwire->take_connections(), 0) << tripwire->name() << " was reached by " << what;
        }
    };
    using testing::LoopbackHttpServer;
    LoopbackHttpServer allowed({200, "allowed"}, "127.0.0.1", kPort);
    LoopbackHttpServer allowed_v6({200, "allowed"}, "::1", kPort);
    test_support::RunningRuntime runtime{1, 2};
    const std::vector<enrollment::HostPortEntry> allow_list{{"listed.test", kPort}, {"listed-link.test", std::nullopt}};
    auto forward = [&](const std::string& url) {
        json::Value payload{{"url", url}, {"method", "GET"}, {"headers", {{"Authorization", "Bearer secret"}}}};
        return runtime.run(run_http_forward(runtime.blocking(), std::move(payload), allow_list));
    };

    const GuardCase cases[] = {
        {"http://127.0.0.1:8080/", Outcome::reaches},
        {"HTTP://127.0.0.1:8080/", Outcome::reaches},
        {"http://0x7f.1:8080/", Outcome::reaches},
        {"http://2130706433:8080/", Outcome::reaches},
        {"http://127.1:8080/", Outcome::reaches},
        {"http://0177.0.0.1:8080/", Outcome::reaches},
        {"http://%31%32%37.0.0.1:8080/", Outcome::either},
        {"http://[::1]:8080/", Outcome::reaches},
        {"http://LOCALHOST:8080/", Outcome::reaches},
        {"http://listed.test:8080/", Outcome::reaches},
        {"http://evil.test\\@127.0.0.1:8080/", Outcome::either},
        {"http://127.0.0.1:8080#@evil.test:8080/", Outcome::either},
        {"http://127.0.0.1.example:8080/", Outcome::refused},
        {"http://localhost.:8080/", Outcome::refused},
        {"http://LISTED.TEST.:8080/", Outcome::refused},
        {"http://listed.test:8081/", Outcome::refused},
        {"http://listed-link.test:8080/", Outcome::refused},
        {"http://evil.test:8080/", Outcome::refused},
        {"hTtPs://evil.test:8080/", Outcome::refused},
        {"http://192.0.2.10:8080/", Outcome::refused},
        {"http://3221225994:8080/", Outcome::refused},
        {"http://0xc0.0.2.10:8080/", Outcome::refused},
        {"http://169.254.169.254:8080/", Outcome::refused},
        {"http://0xa9.0xfe.0xa9.0xfe:8080/", Outcome::refused},
        {"http://[::ffff:192.0.2.10]:8080/", Outcome::refused},
        {"http://[::ffff:169.254.169.254]:8080/", Outcome::refused},
        {"http://[fd00::10]:8080/", Outcome::refused},
        {"http://[::1%25lo]:8080/", Outcome::refused},
        {"http://[fe80::1%25lo]:8080/", Outcome::refused},
        {"http://127.0.0.1:8080@evil.test:8080/", Outcome::refused},
        {"http://127.0.0.1:8080\\@evil.test:8080/", Outcome::refused},
        {"http://[::1]@evil.test:8080/", Outcome::refused},
        {"http://a@[::1]@evil.test:8080/", Outcome::refused},
        {"http://[::1@evil.test]:8080/", Outcome::refused},
        {"http://evil.test#@127.0.0.1:8080/", Outcome::refused},
        {"http://evil.test?@127.0.0.1:8080/", Outcome::refused},
        {"http://evil.test%2f@127.0.0.1:8080/", Outcome::either},
        {"http:///evil.test:8080/", Outcome::refused},
        {"http:\\\\evil.test:8080/", Outcome::refused},
        {"http:/\\evil.test:8080/", Outcome::refused},
        {"http://127.0.0.1\\.evil.test:8080/", Outcome::refused},
        {"http://127.0.0.1\n.evil.test:8080/", Outcome::refused},
        {"http://127.0.0.1\t.evil.test:8080/", Outcome::refused},
        {"http://127.0.0.1 .evil.test:8080/", Outcome::refused},
        {"http://127.0.0.1\x01.evil.test:8080/", Outcome::refused},
        {"http://evil.test\x7f:8080/", Outcome::refused},
        {"http://127.0.0.1%00.evil.test:8080/", Outcome::refused},
        {"http://127.0.0.1:/", Outcome::refused},
        {"http://evil.test:/", Outcome::refused},
        {"http://[::1]:/", Outcome::refused},
        {"http://127.0.0.1:0/", Outcome::refused},
        {"http://127.0.0.1:65536/", Outcome::refused},
        {"http://127.0.0.1:" + std::string(300, '9') + "/", Outcome::refused},
        {"http://127.0.0.1:8080:80/", Outcome::refused},
        {"ftp://127.0.0.1:8080/", Outcome::refused},
        {"gopher://evil.test:8080/", Outcome::refused},
        {"//127.0.0.1:8080/", Outcome::refused},
    };
    for (const auto& c : cases) {
        const auto before = allowed.requests().size() + allowed_v6.requests().size();
        const auto reply = forward(c.url);
        const bool reached = reply && (*reply)["body"] == "allowed";
        if (c.outcome == Outcome::reaches) {
            EXPECT_TRUE(reached) << c.url << ": " << (reply ? reply->dump() : reply.error().display());
        }
        if (c.outcome == Outcome::refused) {
            EXPECT_FALSE(reply) << c.url;
            EXPECT_EQ(allowed.requests().size() + allowed_v6.requests().size(), before) << c.url;
        }
        untouched(c.url);
    }

    // Every 3xx status, to every forbidden place a Location can name.
    const std::string locations[] = {
        "http://192.0.2.10:8080/",        "http://169.254.169.254:8080/x", "http://evil.test:8080/",
        "//evil.test:8080/relative",      "http://0xc0.0.2.10:8080/",      "http://127.0.0.1:8080@evil.test:8080/",
        "http://evil.test:/",             "https://evil.test:8080/",       "http://[fd00::10]:8080/",
        "http://127.0.0.1.example:8080/", "HTTP://EVIL.TEST:8080/",        "http://127.0.0.1:8080\\@evil.test:8080/x",
    };
    LoopbackHttpServer hop({200, ""}, "127.0.0.2", kPort);
    for (unsigned status = 300; status <= 308; ++status) {
        for (const auto& location : locations) {
            hop.set_reply({status, "", std::chrono::milliseconds(0), {{"Location", location}}});
            const auto reply = forward("http://127.0.0.2:8080/start");
            if (reply) {
                EXPECT_NE((*reply)["body"], "allowed") << status << " " << location;
            }
            untouched(fmt::format("a {} to {}", status, location));
        }
    }

    // The Authorization header stays with the host and port it was given for.
    LoopbackHttpServer other_port({200, "other"}, "127.0.0.1", 8081);
    for (const std::string location : {"http://127.0.0.1:8080/other-host", "http://127.0.0.1:8081/other-port",
                                       "http://localhost:8080/other-name"}) {
        hop.set_reply({302, "", std::chrono::milliseconds(0), {{"Location", location}}});
        const auto start = hop.requests().size();
        const std::size_t before[] = {allowed.requests().size(), allowed_v6.requests().size(),
                                      other_port.requests().size()};
        const auto reply = forward("http://127.0.0.2:8080/start");
        ASSERT_TRUE(reply) << location << ": " << reply.error().display();
        ASSERT_GT(hop.requests().size(), start);
        EXPECT_NE(hop.requests().at(start).find("Authorization: Bearer secret"), std::string::npos);
        int reached = 0;
        for (const auto& [server, count] : {std::pair{&allowed, before[0]}, std::pair{&allowed_v6, before[1]},
                                           std::pair{&other_port, before[2]}}) {
            const auto heads = server->requests();
            for (std::size_t at = count; at < heads.size(); ++at, ++reached) {
                EXPECT_EQ(heads[at].find("Authorization"), std::string::npos) << location << ": " << heads[at];
            }
        }
        EXPECT_EQ(reached, 1) << location;
    }
    untouched("the credential redirects");
    std::filesystem::remove_all(directory);
}

}  // namespace
}  // namespace tamber_worker::containers::http_forward_guard_test
