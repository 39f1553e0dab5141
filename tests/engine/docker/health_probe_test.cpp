// One health probe against sockets made here: an engine that accepts but
// never answers must not hold the launch beyond the probe's bound.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "engine/docker/health_probe.hpp"
#include "engine/engine_http.hpp"
#include "support/loopback_http.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::engine {
namespace {

using namespace std::chrono_literals;

// A loopback socket that listens (so connections complete in the kernel)
// but never accepts or answers.
class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            std::abort();
        }
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    // Stops listening; the port is free again.
    void close() {
        ::close(fd_);
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

TEST(HealthProbe, AnEngineThatNeverAnswersCostsOneProbeBoundAtMost) {
    test_support::RunningRuntime runtime{2, 1};
    SilentListener engine;
    const auto started = std::chrono::steady_clock::now();
    const auto status = runtime.run(probe_engine_health("127.0.0.1", engine.port(), "/health", 300ms));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(status.has_value());
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
}

TEST(HealthProbe, NothingListeningAndPathsThatAreNoRequestTargetAreFailures) {
    test_support::RunningRuntime runtime{2, 1};
    SilentListener engine;
    const std::uint16_t port = engine.port();
    engine.close();
    const auto refused = runtime.run(probe_engine_health("127.0.0.1", port, "/health", 2s));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("connect: ")) << refused.error();

    // Never written into a request line.
    for (const char* path : {"/health x", "health", "/h\r\nX-Injected: 1"}) {
        const auto invalid = runtime.run(probe_engine_health("127.0.0.1", port, path, 2s));
        ASSERT_FALSE(invalid.has_value()) << path;
        EXPECT_TRUE(invalid.error().starts_with("invalid health path")) << invalid.error();
    }
    EXPECT_EQ(engine_health_url("10.0.0.5", 8001, "/health"), "http://10.0.0.5:8001/health");
}

// The probe reads the head only, whatever the body announces; a body is read
// only for a 2xx answer and only up to its limit.
TEST(EngineHttpGet, TheHeadAloneGivesTheStatusAndABodyIsReadWithinItsLimit) {
    test_support::RunningRuntime runtime{2, 1};
    testing::LoopbackHttpServer engine({.status = 200, .body = std::string(4096, 'x')});
    EXPECT_EQ(runtime.run(probe_engine_health("127.0.0.1", engine.port(), "/health", 2s)), 200u);

    const auto deadline = [] { return std::chrono::steady_clock::now() + 2s; };
    const auto whole = runtime.run(engine_http_get("127.0.0.1", engine.port(), "/metrics", deadline(), 8192));
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->body.size(), 4096u);
    const auto over = runtime.run(engine_http_get("127.0.0.1", engine.port(), "/metrics", deadline(), 100));
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().step, EngineHttpError::Step::read);

    engine.set_reply({.status = 503, .body = std::string(4096, 'x')});
    const auto refused = runtime.run(engine_http_get("127.0.0.1", engine.port(), "/metrics", deadline(), 100));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 503u);
    EXPECT_TRUE(refused->body.empty());
}

}  // namespace
}  // namespace tamber_worker::engine
