// The admission pool's choices, on connections of socket pairs: whom a full
// pool closes for a newcomer, whom being let in before protects, and what the
// pool remembers of let-in addresses, across a restart too.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gateway/admission.hpp"
#include "support/test_pki.hpp"

namespace tamber_worker::gateway_test {
namespace {

using namespace std::chrono_literals;
using gateway::AdmissionPool;
using gateway::LetInCredential;
using WallClock = AdmissionPool::WallClock;

boost::asio::ip::address address(const std::string& text) { return boost::asio::ip::make_address(text); }

// A clock the test moves.
struct TestClock {
    std::shared_ptr<WallClock::time_point> at = std::make_shared<WallClock::time_point>(WallClock::now());
    void advance(WallClock::duration by) const { *at += by; }
    [[nodiscard]] std::function<WallClock::time_point()> reader() const {
        return [at = at] { return *at; };
    }
};

// A pool and the connections the test admitted to it, each on a socket pair
// whose far end tells whether admission shut it down.
class PoolUnderTest {
public:
    explicit PoolUnderTest(AdmissionPool::Settings settings) : limits_(gateway::make_listener_limits(std::move(settings))) {}
    ~PoolUnderTest() {
        for (auto& connection : held_) connection.permit.reset();
        for (auto& connection : held_) {
            ::close(connection.ends[0]);
            ::close(connection.ends[1]);
        }
    }

    // Admits one connection from `source`; its index, or -1 when refused.
    int admit(const std::string& source) {
        Held connection;
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, connection.ends.data()), 0);
        connection.permit = gateway::admit_connection(limits_, "test", address(source), connection.ends[0]);
        const bool admitted = connection.permit != nullptr;
        held_.push_back(std::move(connection));
        return admitted ? static_cast<int>(held_.size() - 1) : -1;
    }
    [[nodiscard]] bool open(int i) const {
        char byte = 0;
        return i >= 0 && ::recv(held_[i].ends[1], &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
    }
    gateway::ConnectionPermit& permit(int i) { return *held_[i].permit; }
    // One request of connection `i` passes the check and is answered.
    bool request(int i, LetInCredential credential = LetInCredential::other) {
        const bool let_in = permit(i).let_in(credential);
        permit(i).answered();
        return let_in;
    }
    void end(int i) { held_[i].permit.reset(); }
    AdmissionPool& pool() { return *limits_.pool; }
    const gateway::ListenerLimits& limits() const { return limits_; }

private:
    struct Held {
        std::array<int, 2> ends{};
        std::unique_ptr<gateway::ConnectionPermit> permit;
    };
    gateway::ListenerLimits limits_;
    std::vector<Held> held_;
};

AdmissionPool::Settings small_pool(std::size_t on_the_way, TestClock clock = {}) {
    return {.let_in_limit = on_the_way, .on_the_way_limit = on_the_way, .clock = clock.reader()};
}

// Whom a full pool closes: the network (/24, /64) holding the most that may
// make room, and in it the oldest that sent nothing before one that made
// progress. A newcomer who is not of the flooding network is never the one.
TEST(AdmissionPool, AFloodDisplacesItsOwnNetworkAndSilentConnectionsFirst) {
    struct Case {
        const char* name;
        std::string newcomer;
        bool newcomer_progressed;
        // The flood's n-th address.
        std::function<std::string(int)> flood;
        bool flood_progressed;
        bool newcomer_stays;
    };
    const auto one_network = [](int n) { return fmt::format("10.1.1.{}", 1 + n % 250); };
    const auto one_v6_network = [](int n) { return fmt::format("fd00:1:2:3:{:x}::1", n + 1); };
    const std::vector<Case> cases = {
        {"a newcomer from a quiet /24", "10.9.9.9", false, one_network, false, true},
        {"a newcomer from a quiet /64", "fd00:9::9", false, one_v6_network, false, true},
        {"a silent newcomer under a trickling flood", "10.9.9.9", false, one_network, true, true},
        {"a newcomer of the flooding /24 that finished its handshake", "10.1.1.251", true, one_network, false, true},
        {"a silent newcomer of the flooding /24", "10.1.1.251", false, one_network, false, false},
    };
    for (const Case& c : cases) {
        PoolUnderTest pool(small_pool(8));
        for (int n = 0; n < 4; ++n) pool.admit(c.flood(n));
        const int newcomer = pool.admit(c.newcomer);
        if (c.newcomer_progressed) pool.permit(newcomer).progressed();
        for (int n = 4; n < 200; ++n) {
            const int flooding = pool.admit(c.flood(n));
            ASSERT_GE(flooding, 0) << c.name;
            if (c.flood_progressed) pool.permit(flooding).progressed();
        }
        EXPECT_EQ(pool.open(newcomer), c.newcomer_stays) << c.name;
        EXPECT_EQ(pool.pool().on_the_way_count(), 8u) << c.name;
    }
}

// Two networks flood; the one holding more gives up its connections first,
// so that neither takes the whole pool and the others keep their places.
TEST(AdmissionPool, TheBusiestNetworkMakesRoomWhateverItsAddresses) {
    PoolUnderTest pool(small_pool(8));
    const int a = pool.admit("10.2.0.1");
    const int b = pool.admit("10.3.0.1");
    for (int n = 0; n < 6; ++n) pool.admit(fmt::format("10.4.0.{}", n + 1));
    // Full: every newcomer displaces the /24 of six, however many addresses.
    for (int n = 0; n < 3; ++n) ASSERT_GE(pool.admit(fmt::format("10.5.0.{}", n + 1)), 0);
    EXPECT_TRUE(pool.open(a));
    EXPECT_TRUE(pool.open(b));
    EXPECT_EQ(pool.limits().counters->evicted_connections.load(), 3u);
}

// Being let in before protects a few connections on their way in of an
// address, not any number: beyond them, its unproven connections compete
// like anyone's, and a newcomer takes a place from them.
TEST(AdmissionPool, BeingKnownProtectsAFewConnectionsPerAddress) {
    PoolUnderTest pool(small_pool(16));
    const int controller = pool.admit("10.0.0.5");
    ASSERT_TRUE(pool.request(controller, LetInCredential::data_token));
    pool.end(controller);
    // A neighbour behind the controller's address opens more than its share.
    std::vector<int> neighbours;
    for (int n = 0; n < 16; ++n) neighbours.push_back(pool.admit("10.0.0.5"));
    for (int n = 0; n < 8; ++n) EXPECT_GE(pool.admit(fmt::format("10.7.{}.1", n)), 0) << n;
    EXPECT_EQ(pool.pool().on_the_way_count(), 16u);
    std::size_t still_open = 0;
    for (const int i : neighbours) still_open += pool.open(i) ? 1 : 0;
    EXPECT_EQ(still_open, 8u);

    // Only protected connections left: a newcomer is refused, not let through.
    PoolUnderTest full(small_pool(8));
    const int known = full.admit("10.0.0.6");
    ASSERT_TRUE(full.request(known));
    for (int n = 0; n < 8; ++n) full.admit("10.0.0.6");
    EXPECT_EQ(full.admit("10.8.0.1"), -1);
    EXPECT_EQ(full.limits().counters->rejected_connections.load(), 1u);
    EXPECT_TRUE(full.open(known));
}

// The let-in limit and the data token's share: the other credentials
// together hold the rest; the data token may hold every place, and a
// connection refused stays open for its caller to answer.
TEST(AdmissionPool, TheDataTokensShareIsKeptFromOtherCredentials) {
    PoolUnderTest pool({.let_in_limit = 4, .on_the_way_limit = 16, .reserved_for_data_token = 1});
    std::vector<int> others;
    for (int n = 0; n < 4; ++n) others.push_back(pool.admit(fmt::format("10.0.{}.1", n)));
    for (int n = 0; n < 3; ++n) EXPECT_TRUE(pool.permit(others[n]).let_in(LetInCredential::other)) << n;
    EXPECT_FALSE(pool.permit(others[3]).let_in(LetInCredential::other));
    EXPECT_EQ(pool.limits().counters->rejected_connections.load(), 1u);
    const int controller = pool.admit("10.9.0.1");
    EXPECT_TRUE(pool.permit(controller).let_in(LetInCredential::data_token));
    EXPECT_EQ(pool.pool().let_in_count(), 4u);
    // A let-in connection that presents the data token later gives its
    // place in the others' share back.
    EXPECT_TRUE(pool.permit(others[0]).let_in(LetInCredential::data_token));
    EXPECT_EQ(pool.pool().let_in_count(), 4u);
    pool.end(controller);
    EXPECT_TRUE(pool.permit(others[3]).let_in(LetInCredential::other));
    // Everyone's.
    PoolUnderTest controller_only({.let_in_limit = 4, .on_the_way_limit = 16, .reserved_for_data_token = 1});
    for (int n = 0; n < 4; ++n) {
        EXPECT_TRUE(controller_only.permit(controller_only.admit("10.9.0.1")).let_in(LetInCredential::data_token));
    }
}

// The memory is refreshed by every request that passes the check, so a
// client that keeps one connection and uses it is never forgotten; one that
// stops is forgotten an hour after its last request.
TEST(AdmissionPool, EveryLetInRequestRefreshesTheMemory) {
    const TestClock clock;
    PoolUnderTest pool(small_pool(8, clock));
    const int keep_alive = pool.admit("10.0.0.5");
    const auto controller = address("10.0.0.5");
    EXPECT_FALSE(pool.pool().knows(controller));
    for (int minute = 0; minute <= 150; minute += 50) {
        ASSERT_TRUE(pool.request(keep_alive, LetInCredential::data_token)) << minute;
        clock.advance(50min);
        EXPECT_TRUE(pool.pool().knows(controller)) << minute;
    }
    clock.advance(11min);
    EXPECT_FALSE(pool.pool().knows(controller));
}

// 5,000 holders of grants from 5,000 addresses in 20 /24s, then 300 /64s:
// the memory is bounded per network, and the data token's part is its own.
TEST(AdmissionPool, GrantHoldersCannotFlushTheMemory) {
    PoolUnderTest pool(small_pool(8));
    const int controller = pool.admit("127.0.0.1");
    ASSERT_TRUE(pool.request(controller, LetInCredential::data_token));
    const int peer = pool.admit("127.0.0.2");
    ASSERT_TRUE(pool.request(peer, LetInCredential::other));
    auto let_in_once = [&](const std::string& source) {
        const int i = pool.admit(source);
        ASSERT_GE(i, 0);
        ASSERT_TRUE(pool.request(i));
        pool.end(i);
    };
    for (int n = 0; n < 5000; ++n) let_in_once(fmt::format("127.0.{}.{}", 1 + n / 250, 1 + n % 250));
    EXPECT_TRUE(pool.pool().knows(address("127.0.0.1")));
    EXPECT_TRUE(pool.pool().knows(address("127.0.0.2")));
    // More networks than the others' part keeps: the least recent go, the
    // data token's part stays.
    for (int n = 0; n < 300; ++n) let_in_once(fmt::format("fd00:0:0:{:x}::1", n + 1));
    EXPECT_FALSE(pool.pool().knows(address("127.0.0.2")));
    EXPECT_TRUE(pool.pool().knows(address("127.0.0.1")));
    EXPECT_TRUE(pool.pool().knows(address("fd00:0:0:12c::1")));
}

// The memory survives a restart through its file; what is older than the
// hour is not taken back, and a file that does not read leaves the memory
// empty without harm.
TEST(AdmissionPool, TheMemoryIsKeptAcrossARestart) {
    const testing::TempPkiDir folder;
    const auto path = gateway::let_in_memory_path(folder.path(), "data-gateway");
    const TestClock clock;
    {
        PoolUnderTest before(small_pool(8, clock));
        ASSERT_TRUE(before.request(before.admit("10.0.0.5"), LetInCredential::data_token));
        clock.advance(30min);
        ASSERT_TRUE(before.request(before.admit("10.0.0.6")));
        ASSERT_TRUE(before.request(before.admit("fd00::6")));
        ASSERT_TRUE(before.pool().save_memory(path).has_value());
    }
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    clock.advance(31min);
    PoolUnderTest after(small_pool(8, clock));
    after.pool().restore_memory(path, "data-gateway");
    EXPECT_FALSE(after.pool().knows(address("10.0.0.5")));
    EXPECT_TRUE(after.pool().knows(address("10.0.0.6")));
    EXPECT_TRUE(after.pool().knows(address("fd00::6")));
    // A restored address is protected at once.
    for (int n = 0; n < 8; ++n) after.admit("10.0.0.6");
    EXPECT_EQ(after.admit("10.9.0.1"), -1);

    const std::string fresh = std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(clock.at->time_since_epoch()).count());
    for (const std::string& bad : std::vector<std::string>{
             "not json", std::string("{\"version\":2}"),
          "{\"version\":1,\"other\":[{\"address\":\"10.0.0.300\",\"letInAt\":" + fresh + "}]}",
          std::string("{\"version\":1,\"other\":[{\"address\":\"10.0.0.7\",\"letInAt\":\"soon\"}]}"),
          "{\"version\":1,\"dataToken\":[{\"address\":\"10.0.0.7\",\"letInAt\":" + fresh +
              "}],\"other\":[{\"address\":\"10.0.0.7\",\"letInAt\":99999999999999999}],\"extra\":1}"}) {
        { std::ofstream(path) << bad; }
        PoolUnderTest restarted(small_pool(8, clock));
        restarted.pool().restore_memory(path, "data-gateway");
        EXPECT_FALSE(restarted.pool().knows(address("10.0.0.7"))) << bad;
        EXPECT_FALSE(restarted.pool().knows(address("10.0.0.6"))) << bad;
        ASSERT_TRUE(restarted.request(restarted.admit("10.0.0.8")));
        EXPECT_TRUE(restarted.pool().save_memory(path).has_value()) << bad;
    }
    // A time ahead of the clock counts as now; one far ahead does no harm.
    { std::ofstream(path) << "{\"version\":1,\"other\":[{\"address\":\"10.0.0.7\",\"letInAt\":99999999999999999}]}"; }
    PoolUnderTest ahead(small_pool(8, clock));
    ahead.pool().restore_memory(path, "data-gateway");
    EXPECT_TRUE(ahead.pool().knows(address("10.0.0.7")));
    clock.advance(61min);
    EXPECT_FALSE(ahead.pool().knows(address("10.0.0.7")));
}

}  // namespace
}  // namespace tamber_worker::gateway_test
