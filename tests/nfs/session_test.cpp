/*
 * Opens NFSv3 sessions on the fixture's server and checks what they read, the exact error texts
 * and how long a silent server is waited for. A test takes the origin settings, changes the part
 * under test, opens a session through the fixture's client and drives the coroutine with
 * run_to_end. Sessions that open are closed within the same coroutine. Inside coroutines failures
 * are noted with ADD_FAILURE and co_return, because the ASSERT macros use a plain return, which a
 * coroutine may not contain. The two timeout tests wait in real time, for 15 seconds or more each.
 */
#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "nfs/libnfs_session.hpp"
#include "nfs_server_fixture.hpp"
#include "support/loopback_port.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace tamber_worker;
using tamber_worker::testing::run_to_end;

namespace session_test {

using Fixture = nfs_server_fixture::NfsServerTest;
using Clock = std::chrono::steady_clock;

// The suite shares its name with nfs::NfsSession, so test bodies must keep the nfs:: qualifier
// when they mean the session.
class NfsSession : public Fixture {};

TEST_F(NfsSession, OpensThroughASubpathWithEmptyComponentsAndReadsWhatTheExportHolds) {
    write("a/b/model.txt", "weights");
    // The leading, doubled and trailing slashes each give an empty component that the walk has to
    // skip. The session's root is then folder b, so model.txt is looked up directly in it.
    nfs::NfsOrigin settings = server->origin("/" + name + "//a/b/");
    run_to_end([&]() -> asio::awaitable<void> {
        auto opened = co_await client->open(settings);
        if (!opened) {
            ADD_FAILURE() << opened.error();
            co_return;
        }
        nfs::NfsSession& session = **opened;
        EXPECT_GT(session.read_size(), 0U);
        EXPECT_LE(session.read_size(), 1U << 20);
        auto found = co_await session.lookup(session.root(), "model.txt");
        EXPECT_TRUE(found && *found && (*found)->attributes && (*found)->attributes->size == 7);
        if (found && *found) {
            // Offset 2 and length 5 end exactly at the last of the 7 bytes. The next read asks for
            // 8 and must fail instead of returning a short string.
            auto bytes = co_await session.read_exact((*found)->handle, 2, 5);
            EXPECT_EQ(bytes.value_or("?"), "ights");
            auto beyond = co_await session.read_exact((*found)->handle, 0, 8);
            EXPECT_EQ(nfs_server_fixture::error_of(beyond), "origin file ended before the planned size");
            // A planned size far beyond the file (a size the server misstated)
            // fails the same way; nothing is set aside for it up front.
            auto vast = co_await session.read_exact((*found)->handle, 0, std::uint64_t{1} << 62);
            EXPECT_EQ(nfs_server_fixture::error_of(vast), "origin file ended before the planned size");
        }
        // A missing name is a successful result holding an empty optional; an error result would
        // fail the first half of the check.
        auto absent = co_await session.lookup(session.root(), "missing");
        EXPECT_TRUE(absent && !*absent);
        co_await session.close();
        // A call after the close fails with a text; a second close does nothing.
        auto late = co_await session.lookup(session.root(), "model.txt");
        EXPECT_EQ(nfs_server_fixture::error_of(late), "nfs origin lookup: the connection is closed");
        co_await session.close();
    }());
}

TEST_F(NfsSession, SubpathFailuresNameTheComponentAndTheOrigin) {
    write("plain", "x");
    struct Case {
        std::string subpath;
        std::string component;
    };
    // The second component exists but is a regular file, which cannot be descended into; it gets
    // the same "not found" text as a missing name.
    for (const Case& c : {Case{name + "/nothing-here", "nothing-here"}, Case{name + "/plain", "plain"}}) {
        nfs::NfsOrigin settings = server->origin(c.subpath);
        auto opened = run_to_end(client->open(settings));
        ASSERT_FALSE(opened.has_value()) << c.subpath;
        EXPECT_EQ(opened.error(), fmt::format("nfs origin: subpath component \"{}\" not found under {}", c.component,
                                              nfs::origin_label(settings)));
    }
}

TEST_F(NfsSession, AsksThePortmapperForPortsTheManifestLeavesOut) {
    write("here", "x");
    // Round 0 drops both ports, round 1 only the mount port and round 2 only the NFS port.
    for (int left_out = 0; left_out < 3; ++left_out) {
        nfs::NfsOrigin settings = origin();
        if (left_out != 1) settings.nfs_port.reset();
        if (left_out != 2) settings.mount_port.reset();
        auto listed = run_to_end([&]() -> asio::awaitable<nfs::NfsResult<std::size_t>> {
            auto opened = co_await client->open(settings);
            if (!opened) co_return std::unexpected(opened.error());
            auto entries = co_await (*opened)->read_dir_all((*opened)->root());
            co_await (*opened)->close();
            if (!entries) co_return std::unexpected(entries.error());
            co_return entries->size();
        }());
        // The count of 1 is the file "here" alone, so the listing must leave out "." and "..". A
        // failed listing counts as 0 and prints its error.
        EXPECT_EQ(listed.value_or(0), 1U) << (listed ? "" : listed.error());
    }
}

TEST_F(NfsSession, TheExportThatWantsAReservedSourcePortIsReached) {
    // Run as root, the client binds a reserved source port.
    nfs::NfsOrigin settings = origin();
    settings.export_path = server->reserved_export_dir().string();
    // Without a subpath the session's root is the export itself. The number of entries is not
    // checked, only that listing them works.
    settings.subpath.reset();
    auto opened = run_to_end([&]() -> asio::awaitable<nfs::NfsResult<void>> {
        auto session = co_await client->open(settings);
        if (!session) co_return std::unexpected(session.error());
        auto entries = co_await (*session)->read_dir_all((*session)->root());
        co_await (*session)->close();
        if (!entries) co_return std::unexpected(entries.error());
        co_return nfs::NfsResult<void>{};
    }());
    EXPECT_TRUE(opened.has_value()) << opened.error();
}

TEST_F(NfsSession, AServiceWithoutTheMountProgramGetsTheNfsV4Hint) {
    // The portmapper's own port answers every other program with PROG_UNAVAIL.
    nfs::NfsOrigin settings = origin();
    settings.mount_port = 111;
    auto opened = run_to_end(client->open(settings));
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(opened.error().starts_with(fmt::format("nfs origin: mount {} failed: ", nfs::origin_label(settings))))
        << opened.error();
    EXPECT_TRUE(opened.error().ends_with(" (the server offers no NFSv3 service — it may be NFSv4-only; declare an "
                                         "already-mounted path instead)"))
        << opened.error();
}

TEST_F(NfsSession, AServerThatNeverAnswersFailsAfterTwoAttemptsOfEightSeconds) {
    // A listener that never accepts: connections complete, nothing answers.
    std::uint16_t port = 38070;
    int held = -1;
    // The loop's increment still runs after a port is held: with 38070 taken, port is 38071 on
    // exit, hence the decrement below.
    for (; held < 0 && port < 38090; ++port) held = test_support::hold_loopback_port(port);
    ASSERT_GE(held, 0);
    --port;
    nfs::NfsOrigin settings = origin();
    // Both ports are given, so the portmapper is not needed and the silent listener is what the
    // client meets.
    settings.nfs_port = port;
    settings.mount_port = port;
    const Clock::time_point started = Clock::now();
    auto opened = run_to_end(client->open(settings));
    const auto took = Clock::now() - started;
    ::close(held);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), fmt::format("nfs origin: {} did not answer after 8s", nfs::origin_label(settings)));
    // Two waits of 8s make about 16s; a single attempt would end near 8s and miss this bound. The
    // error text names the wait of one attempt, not the total.
    EXPECT_GE(took, std::chrono::seconds(15));
    EXPECT_LT(took, std::chrono::seconds(30));
}

TEST_F(NfsSession, ACallToAFrozenServerIsAbandonedAfterTwentySecondsAndCloseStillReturns) {
    write("x", "x");
    std::string lookup_error;
    Clock::duration close_took{};
    run_to_end([&]() -> asio::awaitable<void> {
        auto opened = co_await client->open(origin());
        if (!opened) {
            ADD_FAILURE() << opened.error();
            co_return;
        }
        // Frozen only once the session is open, so the lookup is the first call to go unanswered.
        server->freeze();
        auto found = co_await (*opened)->lookup((*opened)->root(), "x");
        lookup_error = found ? "answered" : found.error();
        const Clock::time_point closing = Clock::now();
        // Timed while the server is still frozen, so close cannot depend on an answer from it.
        co_await (*opened)->close();
        close_took = Clock::now() - closing;
        server->thaw();
        // The abandoned call's late reply lands on nothing; a new session works.
        auto again = co_await client->open(origin());
        EXPECT_TRUE(again.has_value());
        if (again) co_await (*again)->close();
    }());
    server->thaw();
    EXPECT_EQ(lookup_error, "nfs origin lookup: no answer after 20s");
    EXPECT_LT(close_took, std::chrono::seconds(4));
}

}  // namespace session_test
