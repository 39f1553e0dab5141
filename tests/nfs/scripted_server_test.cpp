// Faults a real server will not produce on demand, from a scripted responder.
#include <gtest/gtest.h>

#include <nfsc/libnfs-zdr.h>
#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw.h>
#include <nfsc/libnfs-raw-nfs.h>

#include "nfs/libnfs_client.hpp"
#include "support/enrollment_env.hpp"
#include "support/scripted_nfs_server.hpp"

namespace asio = boost::asio;
using namespace tamber_worker;
using tamber_worker::testing::ScriptedNfsServer;

// libnfs's server side never frees the service tables it registers on a
// connection; the scripted responder registers two per connection.
extern "C" const char* __lsan_default_suppressions() { return "leak:rpc_register_service\n"; }

namespace scripted_server_test {

using WriteScript = std::function<ScriptedNfsServer::WriteReply(std::size_t, std::uint64_t, std::uint32_t)>;

// Runs `body` on a session of the scripted server; the open's failure is
// returned as the body's.
template <class Body>
nfs::NfsResult<void> on_scripted_session(ScriptedNfsServer& server, Body body) {
    const auto client = nfs::make_libnfs_client();
    return tamber_worker::testing::run_to_end([&]() -> asio::awaitable<nfs::NfsResult<void>> {
        auto opened = co_await client->open(server.origin());
        if (!opened) co_return std::unexpected(opened.error());
        auto result = co_await body(**opened);
        co_await (*opened)->close();
        co_return result;
    }());
}

std::vector<std::uint64_t> write_offsets(const ScriptedNfsServer& server) {
    std::vector<std::uint64_t> offsets;
    for (const auto& call : server.calls()) {
        if (call.procedure == NFS3_WRITE) offsets.push_back(call.offset);
    }
    return offsets;
}

TEST(ScriptedNfsServer, WriteRepliesAreCheckedContinuedAndCommitted) {
    const std::string bytes(10000, 'w');
    struct Case {
        std::string label;
        WriteScript write;
        std::function<std::array<char, 8>(std::size_t)> commit;
        std::string error;  // "" for success
        std::vector<std::uint64_t> offsets;
        std::size_t commits;
        std::size_t creates;
    };
    const std::array<char, 8> restarted{'r', 'e', 's', 't', 'a', 'r', 't', '!'};
    const std::vector<Case> cases = {
        {"file sync", {}, {}, "", {0, 4096, 8192}, 0, 1},
        {"zero count", [](std::size_t, std::uint64_t, std::uint32_t) { return ScriptedNfsServer::WriteReply{.count = 0}; },
         {}, "nfs origin write: server accepted zero bytes", {0}, 0, 1},
        {"over-long count",
         [](std::size_t, std::uint64_t, std::uint32_t count) { return ScriptedNfsServer::WriteReply{.count = count + 1}; },
         {}, "nfs origin write: server accepted 4097 bytes of 4096 sent", {0}, 0, 1},
        {"short counts",
         [](std::size_t, std::uint64_t, std::uint32_t count) {
             return ScriptedNfsServer::WriteReply{.count = std::min<std::uint32_t>(count, 3000)};
         },
         {}, "", {0, 3000, 6000, 9000}, 0, 1},
        {"unstable", [](std::size_t, std::uint64_t, std::uint32_t) { return ScriptedNfsServer::WriteReply{.committed = 0}; },
         {}, "", {0, 4096, 8192}, 3, 1},
        {"verifier changes before the first commit",
         [](std::size_t, std::uint64_t, std::uint32_t) { return ScriptedNfsServer::WriteReply{.committed = 1}; },
         [restarted](std::size_t n) { return n == 0 ? restarted : ScriptedNfsServer::WriteReply{}.verifier; }, "",
         {0, 0, 4096, 8192}, 4, 2},
    };
    for (const Case& c : cases) {
        ScriptedNfsServer server;
        server.set_write_max(4096);
        server.on_write(c.write);
        server.on_commit(c.commit);
        auto written = on_scripted_session(server, [&](nfs::NfsSession& session) -> asio::awaitable<nfs::NfsResult<void>> {
            co_return co_await session.write_file(session.root(), "f", bytes);
        });
        if (c.error.empty()) {
            EXPECT_TRUE(written.has_value()) << c.label << ": " << written.error();
        } else {
            EXPECT_EQ(written ? std::string() : written.error(), c.error) << c.label;
        }
        EXPECT_EQ(write_offsets(server), c.offsets) << c.label;
        EXPECT_EQ(server.count_of(NFS3_COMMIT), c.commits) << c.label;
        EXPECT_EQ(server.count_of(NFS3_CREATE), c.creates) << c.label;
    }
}

TEST(ScriptedNfsServer, EntriesListedWithoutAttributesAreAskedForThem) {
    ScriptedNfsServer server;
    server.set_directory("root", {{.name = "weights", .handle = "hw", .attributes = std::nullopt},
                                  {.name = "sub", .handle = std::nullopt, .attributes = std::nullopt},
                                  {.name = "plain", .handle = "hp", .attributes = nfs::NfsAttributes{1, 7}}});
    server.set_attributes("hw", {.kind = 1, .size = 123456});
    server.set_object("sub", "hs", nfs::NfsAttributes{.kind = 2, .size = 4096});
    std::vector<nfs::NfsDirEntry> listed;
    auto done = on_scripted_session(server, [&](nfs::NfsSession& session) -> asio::awaitable<nfs::NfsResult<void>> {
        auto entries = co_await session.read_dir_all(session.root());
        if (!entries) co_return std::unexpected(entries.error());
        listed = std::move(*entries);
        co_return nfs::NfsResult<void>{};
    });
    ASSERT_TRUE(done.has_value()) << done.error();
    ASSERT_EQ(listed.size(), 3U);
    EXPECT_EQ(listed[0].name, "weights");
    ASSERT_TRUE(listed[0].attributes);
    EXPECT_EQ(listed[0].attributes->size, 123456U);
    EXPECT_EQ(listed[1].name, "sub");
    EXPECT_EQ(listed[1].handle, (nfs::NfsFileHandle{'h', 's'}));
    ASSERT_TRUE(listed[1].attributes);
    EXPECT_TRUE(listed[1].attributes->is(nfs::NfsEntryKind::directory));
    EXPECT_EQ(listed[2].attributes->size, 7U);
    // One GETATTR for the entry with a handle, one LOOKUP for the one without;
    // the complete entry costs nothing more.
    EXPECT_EQ(server.count_of(NFS3_GETATTR), 1U);
    EXPECT_EQ(server.count_of(NFS3_LOOKUP), 1U);
}

TEST(ScriptedNfsServer, ListingsThatMakeNoProgressAndDirectoryCyclesEndWithAnError) {
    {
        ScriptedNfsServer server;
        server.stall_listings();
        auto listed = on_scripted_session(server, [&](nfs::NfsSession& session) -> asio::awaitable<nfs::NfsResult<void>> {
            auto entries = co_await session.read_dir_all(session.root());
            if (!entries) co_return std::unexpected(entries.error());
            co_return nfs::NfsResult<void>{};
        });
        EXPECT_EQ(listed ? std::string() : listed.error(), "nfs origin readdir: server made no progress");
    }
    {
        // A directory that lists itself: removal must end, not recurse forever.
        ScriptedNfsServer server;
        server.set_object("loop", "loop", nfs::NfsAttributes{.kind = 2, .size = 0});
        server.set_directory("loop", {{.name = "loop", .handle = "loop", .attributes = nfs::NfsAttributes{2, 0}}});
        auto removed = on_scripted_session(server, [&](nfs::NfsSession& session) -> asio::awaitable<nfs::NfsResult<void>> {
            co_return co_await session.remove_tree(session.root(), "loop");
        });
        EXPECT_EQ(removed ? std::string() : removed.error(), "nfs origin: tree too deep to remove");
        EXPECT_EQ(server.count_of(NFS3_RMDIR), 0U);
    }
}

}  // namespace scripted_server_test
