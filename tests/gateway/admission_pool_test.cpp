// The admission pool's choices, on connections of socket pairs: whom a full
// pool closes for a newcomer, whom being let in before protects, and what the
// pool remembers of let-in addresses, across a restart too.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "gateway/admission_pool_fixture.hpp"
#include "support/session_harness.hpp"
#include "support/test_pki.hpp"

namespace tamber_worker::gateway_test {
namespace {

AdmissionPool::Settings small_pool(std::size_t on_the_way, TestClock clock = {}) {
    return {.let_in_limit = on_the_way, .on_the_way_limit = on_the_way, .clock = clock.reader()};
}

// Whom a full pool closes: the network (/24, /64) holding the most that may
// make room, and in it the oldest that showed no credential before one that
// did. A newcomer who is not of the flooding network is never the one.
TEST(AdmissionPool, AFloodDisplacesItsOwnNetworkFirst) {
    struct Case {
        const char* name;
        std::string newcomer;
        // A request of the newcomer's carried a credential, and its next one none.
        bool newcomer_showed_a_credential;
        // The flood's n-th address.
        std::function<std::string(int)> flood;
        bool newcomer_stays;
    };
    const auto one_network = [](int n) { return fmt::format("10.1.1.{}", 1 + n % 250); };
    const auto one_v6_network = [](int n) { return fmt::format("fd00:1:2:3:{:x}::1", n + 1); };
    const std::vector<Case> cases = {
        {"a newcomer from a quiet /24", "10.9.9.9", false, one_network, true},
        {"a newcomer from a quiet /64", "fd00:9::9", false, one_v6_network, true},
        {"a newcomer of the flooding /24 that showed a credential", "10.1.1.251", true, one_network, true},
        {"a newcomer of the flooding /24 that showed none", "10.1.1.251", false, one_network, false},
    };
    for (const Case& c : cases) {
        PoolUnderTest pool(small_pool(8));
        for (int n = 0; n < 4; ++n) pool.admit(c.flood(n));
        const int newcomer = pool.admit(c.newcomer);
        if (c.newcomer_showed_a_credential) {
            ASSERT_TRUE(pool.request(newcomer)) << c.name;
            pool.permit(newcomer).answered();
        }
        for (int n = 4; n < 200; ++n) ASSERT_GE(pool.admit(c.flood(n)), 0) << c.name;
        EXPECT_EQ(pool.open(newcomer), c.newcomer_stays) << c.name;
        EXPECT_EQ(pool.pool().on_the_way_count(), 8u) << c.name;
    }
}

// Two networks flood; the one holding more gives up its connections first,
// so that neither takes the whole pool and the others keep their places.
// Addresses one client can take (all in its own IPv6 /48) chosen so that a
// hash of the two halves without a secret (low ^ high * constant) gives them
// one value: the pool's maps must still spread them.
TEST(AdmissionPool, AddressesChosenToShareAHashValueAreSpread) {
    constexpr std::uint64_t kConstant = 0x9e3779b97f4a7c15u;
    constexpr std::uint64_t kPrefix = 0x20010db8'00070000u;  // 2001:db8:7::/48, its /64s below
    const gateway::AddressKeyHash hash;
    std::vector<std::size_t> values;
    for (std::uint64_t subnet = 0; subnet < 1000; ++subnet) {
        const std::uint64_t high = kPrefix | subnet;
        const std::uint64_t low = 0x1234u ^ (high * kConstant);  // low ^ high * constant is 0x1234 for all
        values.push_back(hash((gateway::AddressKey{high} << 64) | low));
    }
    std::ranges::sort(values);
    const auto distinct = static_cast<std::size_t>(std::distance(values.begin(), std::ranges::unique(values).begin()));
    EXPECT_GE(distinct, 990u);
}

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

// Being let in before protects none of an address's new connections: they
// compete like anyone's, the address's oldest first, and a newcomer takes a
// place from them, however small the pool.
TEST(AdmissionPool, BeingKnownProtectsNoNewConnection) {
    PoolUnderTest pool(small_pool(128));
    const int controller = pool.admit("10.0.0.5");
    ASSERT_TRUE(pool.request(controller, LetInCredential::data_token));
    pool.end(controller);
    ASSERT_TRUE(pool.pool().knows(address("10.0.0.5")));
    // A neighbour behind the controller's address opens sixteen.
    std::vector<int> neighbours;
    for (int n = 0; n < 16; ++n) neighbours.push_back(pool.admit("10.0.0.5"));
    EXPECT_EQ(pool.pool().protected_count(), 0u);
    for (int n = 0; n < 112 + 8; ++n) EXPECT_GE(pool.admit(fmt::format("10.{}.0.1", 10 + n)), 0) << n;
    EXPECT_EQ(pool.pool().on_the_way_count(), 128u);
    for (int n = 0; n < 16; ++n) EXPECT_EQ(pool.open(neighbours[n]), n >= 8) << n;

    PoolUnderTest full(small_pool(8));
    const int known = full.admit("10.0.0.6");
    ASSERT_TRUE(full.request(known));
    std::vector<int> known_again;
    for (int n = 0; n < 8; ++n) known_again.push_back(full.admit("10.0.0.6"));
    EXPECT_GE(full.admit("10.8.0.1"), 0);
    EXPECT_EQ(full.limits().counters->rejected_connections.load(), 0u);
    EXPECT_FALSE(full.open(known_again[0]));
    EXPECT_TRUE(full.open(known_again[1]));
    EXPECT_EQ(full.pool().protected_count(), 0u);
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
    const TestClock clock;
    PoolUnderTest pool(small_pool(8, clock));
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
    // More networks than the others' part keeps, once the rest has not been
    // refreshed for a while: the least recent go, the data token's part stays.
    clock.advance(LetInMemory::kKeptWhileRefreshed + 1min);
    for (int n = 0; n < 300; ++n) let_in_once(fmt::format("fd00:0:0:{:x}::1", n + 1));
    EXPECT_FALSE(pool.pool().knows(address("127.0.0.2")));
    EXPECT_TRUE(pool.pool().knows(address("127.0.0.1")));
    EXPECT_TRUE(pool.pool().knows(address("fd00:0:0:1::1")));
    // Once every network in it was refreshed lately, a newer one is not
    // remembered in the place of one of them.
    EXPECT_FALSE(pool.pool().knows(address("fd00:0:0:12c::1")));
}

// The most addresses one holder keeps in one network, as the memory changes
// between one question and the next: an address moved to another holder, a
// second network, and a holder's part filled past its bound.
TEST(AdmissionPool, TheMostAddressesOfOneHolderFollowTheMemory) {
    const LetInMemory::WallClock::time_point now{std::chrono::hours(500000)};
    struct Step {
        std::string address;
        std::string holder;
        std::size_t most;
    };
    const std::vector<Step> steps{
        {"10.0.0.1", "a", 1}, {"10.0.0.2", "a", 2}, {"10.0.0.3", "b", 2}, {"10.0.1.1", "a", 2},
        {"10.0.0.1", "b", 2}, {"10.0.0.4", "b", 3}, {"10.0.0.4", "", 2},
    };
    LetInMemory memory;
    EXPECT_EQ(memory.most_of_one_holder(), 0u);
    for (const Step& step : steps) {
        memory.remember(address(step.address), LetInCredential::other, now, step.holder);
        EXPECT_EQ(memory.most_of_one_holder(), step.most) << step.address << " of \"" << step.holder << '"';
    }
    for (int n = 0; n < 20; ++n) {
        memory.remember(address(fmt::format("10.0.2.{}", n + 1)), LetInCredential::other, now, "c");
        const std::size_t kept = std::min<std::size_t>(n + 1, LetInMemory::kAddressesPerHolder);
        EXPECT_EQ(memory.most_of_one_holder(), std::max<std::size_t>(2, kept)) << n;
    }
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
    // A restored address's new connections earn nothing by it: a
    // never-seen client takes the place of its oldest.
    const int first = after.admit("10.0.0.6");
    for (int n = 0; n < 7; ++n) after.admit("10.0.0.6");
    EXPECT_EQ(after.pool().protected_count(), 0u);
    EXPECT_GE(after.admit("10.9.0.1"), 0);
    EXPECT_FALSE(after.open(first));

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

// The memory file is read as a state file: never through a link, never
// waiting on a FIFO, only a regular file of root's or the worker's that no
// one else may write, and of a bounded size. Anything else is one warning
// and an empty memory, at once.
TEST(AdmissionPool, OnlyAPrivateRegularFileOfBoundedSizeIsReadAsTheMemory) {
    const testing::TempPkiDir folder;
    const TestClock clock;
    const auto path = gateway::let_in_memory_path(folder.path(), "data-gateway");
    const std::string valid = fmt::format(
        "{{\"version\":1,\"other\":[{{\"address\":\"10.0.0.7\",\"letInAt\":{}}}]}}",
        std::chrono::duration_cast<std::chrono::seconds>(clock.at->time_since_epoch()).count());
    const auto write_valid = [&](mode_t mode) {
        { std::ofstream(path) << valid; }
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    };
    struct Case {
        const char* name;
        std::function<void()> make;
        bool read;
    };
    const std::vector<Case> cases = {
        {"a private file of the worker's", [&] { write_valid(0600); }, true},
        {"a file others may read", [&] { write_valid(0644); }, true},
        {"a link to the memory", [&] {
             write_valid(0600);
             std::filesystem::rename(path, folder.path() / "elsewhere.json");
             std::filesystem::create_symlink(folder.path() / "elsewhere.json", path);
         }, false},
        {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", path); }, false},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, false},
        {"a folder", [&] { std::filesystem::create_directory(path); }, false},
        {"2 GiB", [&] {
             write_valid(0600);
             std::filesystem::resize_file(path, std::uintmax_t{2} << 30);
         }, false},
        {"just over the size read", [&] {
             write_valid(0600);
             std::filesystem::resize_file(path, LetInMemory::kFileSizeLimit + 1);
         }, false},
        {"another user's file", [&] {
             write_valid(0600);
             ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0);
         }, ::geteuid() == 4242},
        {"a file the group may write", [&] { write_valid(0620); }, false},
        {"a file anyone may write", [&] { write_valid(0606); }, false},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(path);
        c.make();
        test_support::LogCapture capture;
        PoolUnderTest pool(small_pool(8, clock));
        const auto started = std::chrono::steady_clock::now();
        pool.pool().restore_memory(path, "data-gateway");
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.name;
        EXPECT_EQ(pool.pool().knows(address("10.0.0.7")), c.read) << c.name;
        const auto lines = capture.finish();
        EXPECT_EQ(test_support::lines_with_message(lines, "could not read the let-in memory; starting without it").size(),
                  c.read ? 0u : 1u)
            << c.name;
    }
}

// A save cut short leaves its temporary file; the next start removes it. A
// save that fails warns once, and is tried a minute later, then less and
// less often, until one succeeds.
TEST(AdmissionPool, FailingSavesWarnOnceAndBackOff) {
    const testing::TempPkiDir folder;
    const TestClock clock;
    const auto path = gateway::let_in_memory_path(folder.path(), "model-transfer");
    const auto leftover = folder.path() / "model-transfer-let-in.json.tmp.123.00000000deadbeef";
    const auto other = folder.path() / "worker-state.json.tmp.123.00000000deadbeef";
    { std::ofstream(leftover) << "{\"vers"; }
    { std::ofstream(other) << "{}"; }
    {
        PoolUnderTest pool(small_pool(8, clock));
        pool.pool().restore_memory(path, "model-transfer");
    }
    EXPECT_FALSE(std::filesystem::exists(leftover));
    EXPECT_TRUE(std::filesystem::exists(other));

    // The state folder is gone: every save fails.
    const auto gone = folder.path() / "gone";
    const auto gone_path = gateway::let_in_memory_path(gone, "model-transfer");
    PoolUnderTest pool(small_pool(8, clock));
    ASSERT_TRUE(pool.request(pool.admit("10.0.0.5")));
    test_support::LogCapture capture;
    // Every 30 s for 10 minutes, as the worker saves.
    for (int tick = 0; tick < 20; ++tick) {
        pool.pool().save_memory_or_back_off(gone_path, "model-transfer");
        clock.advance(30s);
    }
    std::filesystem::create_directory(gone);
    // The next try is due after the last back-off, not at once.
    pool.pool().save_memory_or_back_off(gone_path, "model-transfer");
    EXPECT_FALSE(std::filesystem::exists(gone_path));
    clock.advance(16min);
    pool.pool().save_memory_or_back_off(gone_path, "model-transfer");
    EXPECT_TRUE(std::filesystem::exists(gone_path));
    const auto lines = capture.finish();
    EXPECT_EQ(test_support::lines_with_message(lines, "could not save the let-in memory; trying again less often").size(), 1u);
    EXPECT_EQ(test_support::lines_with_message(lines, "let-in memory saved again").size(), 1u);
}

// A grant holder on the peers' /24 lets in more addresses than the memory
// keeps of a network: the peers refreshed lately stay remembered, those not
// seen for a while make room.
TEST(AdmissionPool, OneHolderCannotPushRecentPeersOutOfTheMemory) {
    const TestClock clock;
    PoolUnderTest pool(small_pool(8, clock));
    const auto let_in_once = [&](const std::string& source) {
        const int i = pool.admit(source);
        ASSERT_GE(i, 0);
        ASSERT_TRUE(pool.request(i));
        pool.end(i);
    };
    let_in_once("10.0.0.2");
    clock.advance(LetInMemory::kKeptWhileRefreshed + 1min);
    let_in_once("10.0.0.3");
    for (int n = 0; n < 200; ++n) let_in_once(fmt::format("10.0.0.{}", 10 + n % 240));
    EXPECT_FALSE(pool.pool().knows(address("10.0.0.2")));
    EXPECT_TRUE(pool.pool().knows(address("10.0.0.3")));
    EXPECT_TRUE(pool.pool().knows(address("10.0.0.10")));
}

// Addresses let in before earn their new connections nothing. Whatever
// floods from such addresses, newcomers from elsewhere get in and stay, and
// when the flood's addresses were let in by another credential, the
// controller's connections (fewer to a network than the flood's) stay too.
TEST(AdmissionPool, ProtectionHasABudget) {
    struct Case {
        const char* name;
        LetInCredential flood_credential;
        // The n-th address of the flood, and how many connections each opens.
        std::function<std::string(int)> flood;
        int addresses;
        int connections_each;
    };
    const auto thousand_in_four_networks = [](int n) { return fmt::format("127.0.{}.{}", 1 + n % 4, 1 + n / 4); };
    const auto one_network = [](int n) { return fmt::format("127.0.7.{}", 1 + n % 250); };
    const std::vector<Case> cases = {
        {"1,000 addresses let in once by a grant, a connection each", LetInCredential::other,
         thousand_in_four_networks, 1000, 1},
        {"1,000 addresses let in once by the data token", LetInCredential::data_token, thousand_in_four_networks,
         1000, 1},
        {"250 addresses of one /24 let in by a grant, eight each", LetInCredential::other, one_network, 250, 8},
        {"250 addresses of one /24 let in by the data token, eight each", LetInCredential::data_token, one_network,
         250, 8},
        {"16 addresses let in by a grant, eight each", LetInCredential::other, thousand_in_four_networks, 16, 8},
    };
    for (const Case& c : cases) {
        PoolUnderTest pool({.let_in_limit = 64, .on_the_way_limit = 128, .clock = TestClock{}.reader()});
        const auto& budgets = pool.pool().budgets();
        EXPECT_EQ(budgets.per_network, 8u);
        EXPECT_EQ(budgets.other, 16u);
        EXPECT_EQ(budgets.data_token, 32u);
        const auto let_in_once = [&](const std::string& source, LetInCredential credential) {
            const int i = pool.admit(source);
            ASSERT_GE(i, 0) << c.name;
            ASSERT_TRUE(pool.request(i, credential)) << c.name;
            pool.end(i);
        };
        let_in_once("127.0.0.5", LetInCredential::data_token);
        for (int n = 0; n < c.addresses; ++n) let_in_once(c.flood(n), c.flood_credential);
        std::vector<int> controller;
        for (int n = 0; n < 8; ++n) controller.push_back(pool.admit("127.0.0.5"));
        std::vector<int> newcomers;
        // Rounds of the flood with a newcomer from a network of its own in each.
        for (int round = 0; round < 2; ++round) {
            for (int n = 0; n < c.addresses; ++n) {
                for (int k = 0; k < c.connections_each; ++k) {
                    pool.admit(c.flood(n));
                }
                if (n == c.addresses / 2) newcomers.push_back(pool.admit(fmt::format("127.0.{}.1", 100 + round)));
            }
        }
        // (Addresses let in by the data token share the controller's budget:
        // when they flood, the network holding the most of it gives way,
        // which may be the controller's.)
        if (c.flood_credential == LetInCredential::other) {
            for (const int i : controller) EXPECT_TRUE(pool.open(i)) << c.name;
        }
        for (const int i : newcomers) EXPECT_TRUE(pool.open(i)) << c.name;
    }
}

// Of an address's connections on their way in that showed a credential
// other than the data token, the first eight are protected and only those;
// when protected ones end, the next take their places. Those over the
// budget still go only after every connection that showed none.
TEST(AdmissionPool, TheFirstEightOfAnAddressThatShowedACredentialAreTheProtectedOnes) {
    for (const int burst : {9, 12, 24}) {
        PoolUnderTest pool(small_pool(128));
        std::vector<int> held;
        for (int n = 0; n < burst; ++n) {
            held.push_back(pool.admit("10.0.0.5"));
            ASSERT_TRUE(pool.request(held.back())) << burst << " " << n;
            // Its next request carried no credential: it is on its way in again.
            pool.permit(held.back()).answered();
        }
        EXPECT_EQ(pool.pool().protected_count(), 8u) << burst;
        for (int n = 0; pool.pool().on_the_way_count() < 128; ++n) pool.admit(fmt::format("10.{}.0.1", 10 + n));
        // Newcomers from networks of their own take strangers' places.
        for (int n = 0; n < 40; ++n) pool.admit(fmt::format("10.{}.0.1", 100 + n));
        for (int n = 0; n < burst; ++n) EXPECT_TRUE(pool.open(held[n])) << burst << " " << n;
        for (int n = 0; n < 4; ++n) pool.end(held[n]);
        EXPECT_EQ(pool.pool().protected_count(), static_cast<std::size_t>(std::min(8, burst - 4))) << burst;
    }
}

// A flood spread thin, no /24 holding more than the others: the /16 (then
// the /8) it comes from gives way, and a newcomer from elsewhere stays.
TEST(AdmissionPool, AThinFloodGivesWayByItsCoarserNetwork) {
    struct Case {
        const char* name;
        std::function<std::string(int)> flood;
        std::string newcomer;
    };
    const std::vector<Case> cases = {
        {"200 /24s over 8 /16s", [](int n) { return fmt::format("10.{}.{}.{}", 1 + n % 8, n / 8 % 25, 1 + n / 200 % 250); },
         "10.200.0.1"},
        {"2,000 /24s over 8 /16s", [](int n) { return fmt::format("10.{}.{}.{}", 1 + n % 8, n / 8 % 250, 1 + n / 2000 % 250); },
         "10.200.0.1"},
        {"2,000 /24s over 8 /8s", [](int n) { return fmt::format("{}.{}.{}.1", 11 + n % 8, n / 8 % 250, n / 2000 % 250); },
         "10.200.0.1"},
        {"2,000 /64s over 8 /32s", [](int n) { return fmt::format("fd00:{:x}:{:x}::1", 1 + n % 8, n / 8 % 250 + 1); },
         "fd00:ff::1"},
    };
    for (const Case& c : cases) {
        PoolUnderTest pool(small_pool(512));
        for (int n = 0; n < 512; ++n) pool.admit(c.flood(n));
        const int newcomer = pool.admit(c.newcomer);
        for (int n = 512; n < 3000; ++n) ASSERT_GE(pool.admit(c.flood(n)), 0) << c.name;
        EXPECT_TRUE(pool.open(newcomer)) << c.name;
    }
}

// Each new connection keeps its grace time: a silent newcomer of a group and
// an address as crowded as the most crowded at every level takes no place
// that is still in it (it is closed itself), while a newcomer from a group
// or address holding fewer (the flood's own quieter /24s too) takes the
// place of the most crowded's oldest.
TEST(AdmissionPool, AConnectionKeepsItsGraceTimeAgainstTheCrowd) {
    PoolUnderTest pool({.let_in_limit = 16, .on_the_way_limit = 32, .grace = std::chrono::hours(1)});
    // One address in each of four /24s.
    const auto flood = [](int n) { return fmt::format("10.1.{}.1", n % 4); };
    for (int n = 0; n < 31; ++n) ASSERT_GE(pool.admit(flood(n)), 0);
    // A neighbour behind one of the flooding /24s, at an address of its own.
    const int neighbour = pool.admit("10.1.2.200");
    std::size_t refused = 0;
    // The flood's quietest /24 or address evens the others out now and
    // then; every other newcomer of it is of the crowd.
    for (int n = 31; n < 500; ++n) refused += pool.admit(flood(n)) < 0 ? 1 : 0;
    EXPECT_TRUE(pool.open(neighbour));
    EXPECT_GT(refused, 0u);
    const std::uint64_t evicted = pool.limits().counters->evicted_connections.load();
    EXPECT_EQ(evicted + refused, 469u);
    EXPECT_GE(pool.admit("10.9.0.1"), 0);
    EXPECT_EQ(pool.limits().counters->evicted_connections.load(), evicted + 1);
    EXPECT_TRUE(pool.open(neighbour));
}

// The places the other credentials share go to their holders max-min: one
// holder alone takes at most half of them, and none takes a new place above
// an even share among those holding or waiting with room for one more;
// other holders (another grant's node, peers behind one NAT with grants of
// their own) still get theirs, and the data token is no holder's.
TEST(AdmissionPool, HoldersShareThePlacesEvenly) {
    PoolUnderTest pool({.let_in_limit = 64, .on_the_way_limit = 128});
    EXPECT_EQ(pool.pool().budgets().per_holder, 32u);
    std::vector<int> holder_a;
    for (int n = 0; n < 36; ++n) holder_a.push_back(pool.admit("10.0.0.7"));
    std::size_t let_in = 0;
    for (const int i : holder_a) let_in += pool.permit(i).let_in(LetInCredential::other, "transfer grant a") ? 1 : 0;
    EXPECT_EQ(let_in, 32u);
    EXPECT_EQ(pool.limits().counters->rejected_connections.load(), 4u);
    // Behind the same address, another node's grant.
    const int b = pool.admit("10.0.0.7");
    EXPECT_TRUE(pool.permit(b).let_in(LetInCredential::other, "transfer grant b"));
    const int controller = pool.admit("10.0.0.5");
    EXPECT_TRUE(pool.permit(controller).let_in(LetInCredential::data_token, {}));
    // A kept-alive connection of another holder's changes to a's: refused,
    // a holds more than a third now that b shares; one of a's ending does
    // not change that.
    pool.permit(b).answered();
    EXPECT_FALSE(pool.permit(b).let_in(LetInCredential::other, "transfer grant a"));
    pool.end(holder_a[0]);
    EXPECT_FALSE(pool.permit(b).let_in(LetInCredential::other, "transfer grant a"));
    EXPECT_FALSE(pool.permit(holder_a[32]).let_in(LetInCredential::other, "transfer grant a"));
    EXPECT_TRUE(pool.permit(holder_a[33]).let_in(LetInCredential::other, "transfer grant c"));
    // Two holders reading slowly: each stops at a third, a new one gets in.
    PoolUnderTest slow({.let_in_limit = 64, .on_the_way_limit = 128});
    for (const std::string holder : {"transfer grant d", "transfer grant e"}) {
        std::size_t taken = 0;
        for (int n = 0; n < 40; ++n) taken += slow.permit(slow.admit("10.0.1.7")).let_in(LetInCredential::other, holder) ? 1 : 0;
        EXPECT_LE(taken, 32u) << holder;
    }
    for (int n = 0; n < 10; ++n) {
        EXPECT_TRUE(slow.permit(slow.admit(fmt::format("10.0.2.{}", n + 1)))
                        .let_in(LetInCredential::other, fmt::format("transfer grant peer {}", n)))
            << n;
    }
    // The scrape token is one holder; its share is split among the scrapers'
    // addresses, so one greedy scraper leaves the others theirs. Small
    // limits: six places for the others, three for the scrape token.
    PoolUnderTest small({.let_in_limit = 8, .on_the_way_limit = 16, .reserved_for_data_token = 2});
    const auto scrape = [&](const std::string& source) {
        return small.permit(small.admit(source)).let_in(LetInCredential::other, gateway::kScrapeTokenHolder);
    };
    EXPECT_TRUE(scrape("10.0.0.8"));
    EXPECT_FALSE(scrape("10.0.0.8"));
    EXPECT_TRUE(scrape("10.0.0.9"));
    EXPECT_TRUE(scrape("10.0.0.10"));
    EXPECT_FALSE(scrape("10.0.0.11"));
}

// The gateway at limit 2 keeps one place for the others: a scraper whose
// request is in flight holds it. Another scraper's request waits for it (one
// waits for each busy place, a third is refused at once), and takes it as
// the first is answered, before that connection asks again; a wait that
// gets no place ends refused, and one whose connection is closed ends with
// it. The data token's place is never handed over.
TEST(AdmissionPool, AScraperWaitsForAPlaceBusyWithARequestInFlight) {
    PoolUnderTest pool(gateway::data_gateway_pool_settings(2));
    auto& admission = pool.pool();
    const auto ask = [&](int i) {
        return admission.let_in_or_wait(pool.permit(i).connection(), LetInCredential::other,
                                        gateway::kScrapeTokenHolder, *pool.limits().counters, "test");
    };
    const auto outcome = [&](int i) { return admission.ask_outcome(pool.permit(i).connection(), [] {}); };
    const int first = pool.admit("10.9.9.1");
    EXPECT_EQ(ask(first), gateway::LetInAnswer::granted);
    const int second = pool.admit("10.1.200.1");
    const int third = pool.admit("10.1.201.1");
    EXPECT_EQ(ask(second), gateway::LetInAnswer::waits);
    EXPECT_EQ(ask(third), gateway::LetInAnswer::refused);
    EXPECT_FALSE(outcome(second).has_value());
    const int controller = pool.admit("10.0.0.5");
    EXPECT_TRUE(pool.permit(controller).let_in(LetInCredential::data_token));
    pool.permit(controller).answered();
    // Answered, the first gives its place to the one waiting, whole.
    int told = 0;
    EXPECT_FALSE(admission.ask_outcome(pool.permit(second).connection(), [&] { ++told; }).has_value());
    pool.permit(first).answered();
    EXPECT_EQ(told, 1);
    EXPECT_EQ(outcome(second), true);
    EXPECT_TRUE(admission.end_ask(pool.permit(second).connection(), *pool.limits().counters, "test"));
    EXPECT_TRUE(pool.open(first));
    EXPECT_EQ(admission.let_in_count(), 2u);
    // The first asks again: it waits in turn, and gets its place back as
    // the second's connection ends.
    EXPECT_EQ(ask(first), gateway::LetInAnswer::waits);
    pool.permit(second).answered();
    pool.end(second);
    EXPECT_EQ(outcome(first), true);
    // No place comes within the wait: refused, counted.
    const auto rejected = pool.limits().counters->rejected_connections.load();
    const int fourth = pool.admit("10.1.202.1");
    EXPECT_EQ(ask(fourth), gateway::LetInAnswer::waits);
    EXPECT_FALSE(admission.end_ask(pool.permit(fourth).connection(), *pool.limits().counters, "test"));
    EXPECT_EQ(pool.limits().counters->rejected_connections.load(), rejected + 1);
    // A waiting connection closed: its wait ends with it, and the place it
    // waited for stays with the one holding it.
    const int fifth = pool.admit("10.1.203.1");
    EXPECT_EQ(ask(fifth), gateway::LetInAnswer::waits);
    pool.end(fifth);
    pool.permit(first).answered();
    EXPECT_EQ(admission.let_in_count(), 2u);
    EXPECT_EQ(admission.on_the_way_count(), 2u);
}

}  // namespace
}  // namespace tamber_worker::gateway_test

namespace tamber_worker::gateway_test {
namespace {

// The shapes of flood that shut never-seen clients out before: a flood
// spread over the /16s of one /8, over many /8s, over the /24s of one /16,
// and one holder filling a small pool from an address let in once. Every
// connection stays in its grace time (the clock stands still), so only the
// network counts decide: a never-seen client from a group holding fewer
// than the most crowded always gets a place.
TEST(AdmissionPool, NeverSeenClientsGetAPlaceWhateverTheFloodsShape) {
    struct Case {
        const char* name;
        std::size_t limit;
        std::function<std::string(int)> flood;
        int flood_size;
        std::vector<std::string> newcomers;
    };
    const std::vector<Case> cases = {
        {"over the 255 /16s of one /8", 64, [](int n) { return fmt::format("11.{}.0.1", n % 255); }, 2000,
         {"12.0.0.1", "11.255.0.1", "11.3.7.1"}},
        {"over 221 /8s", 64, [](int n) { return fmt::format("{}.0.0.1", 1 + n % 221); }, 2000,
         {"230.0.0.1", "5.1.0.1"}},
        {"over 200 /24s of one /16", 64, [](int n) { return fmt::format("10.1.{}.1", n % 200); }, 2000,
         {"10.1.210.1", "10.2.0.1"}},
        {"a known address's silent connections, limit 1", 1, [](int) { return std::string("10.0.0.7"); }, 8,
         {"10.8.0.1", "10.9.0.1"}},
        {"a known address's silent connections, limit 2", 2, [](int) { return std::string("10.0.0.7"); }, 8,
         {"10.8.0.1", "10.9.0.1"}},
        {"a known address's silent connections, limit 4", 4, [](int) { return std::string("10.0.0.7"); }, 8,
         {"10.8.0.1", "10.9.0.1"}},
    };
    for (const Case& c : cases) {
        const auto standing = std::chrono::steady_clock::now();
        PoolUnderTest pool({.let_in_limit = c.limit,
                            .on_the_way_limit = 2 * c.limit,
                            .grace = AdmissionPool::kGrace,
                            .clock = TestClock{}.reader(),
                            .steady_clock = [standing] { return standing; }});
        const int insider = pool.admit("10.0.0.7");
        ASSERT_GE(insider, 0);
        ASSERT_TRUE(pool.permit(insider).let_in(LetInCredential::other, "transfer grant insider")) << c.name;
        pool.end(insider);
        for (int n = 0; n < c.flood_size; ++n) pool.admit(c.flood(n));
        for (const std::string& newcomer : c.newcomers) {
            const int i = pool.admit(newcomer);
            EXPECT_GE(i, 0) << c.name << ": " << newcomer;
            // Its own group is the quietest: the next flood connection does
            // not take its place (in a pool of two it may: the two are even).
            if (c.limit < 64) continue;
            pool.admit(c.flood(c.flood_size));
            EXPECT_TRUE(pool.open(i)) << c.name << ": " << newcomer;
        }
    }
}

}  // namespace
}  // namespace tamber_worker::gateway_test
