// Faults a real server will not produce on demand, from a scripted responder.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include <fmt/format.h>

#include <nfsc/libnfs-zdr.h>
#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw.h>
#include <nfsc/libnfs-raw-nfs.h>

#include "nfs/libnfs_client.hpp"
#include "nfs/walks.hpp"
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
    // A body reports failure through the result it returns, so the session is closed after a
    // failed body too. When the open fails, the body never runs and there is no session to close.
    const auto client = nfs::make_libnfs_client();
    // The closure is a temporary that lives until run_to_end returns, so the references the
    // coroutine uses stay valid each time it suspends.
    return tamber_worker::testing::run_to_end([&]() -> asio::awaitable<nfs::NfsResult<void>> {
        auto opened = co_await client->open(server.origin());
        if (!opened) co_return std::unexpected(opened.error());
        auto result = co_await body(**opened);
        co_await (*opened)->close();
        co_return result;
    }());
}

std::vector<std::uint64_t> write_offsets(const ScriptedNfsServer& server) {
    // Repeated offsets are kept: a file started over shows up as 0, 0, 4096, 8192, which a set of
    // offsets would hide.
    std::vector<std::uint64_t> offsets;
    for (const auto& call : server.calls()) {
        if (call.procedure == NFS3_WRITE) offsets.push_back(call.offset);
    }
    return offsets;
}

// Each case writes 10000 bytes with at most 4096 to a call. A server that takes all it is sent
// therefore sees offsets 0, 4096 and 8192, the last call carrying 1808 bytes. The counts of
// commits and creates then tell a plain write from one that had to be made durable or started
// over.
TEST(ScriptedNfsServer, WriteRepliesAreCheckedContinuedAndCommitted) {
    const std::string bytes(10000, 'w');
    struct Case {
        std::string label;
        WriteScript write;
        // The argument numbers the commits from zero, so a script can answer the first one
        // differently from the rest.
        std::function<std::array<char, 8>(std::size_t)> commit;
        std::string error;  // "" for success
        // Offsets of the write calls in order. A refused reply leaves just {0}, as nothing is sent
        // after it.
        std::vector<std::uint64_t> offsets;
        std::size_t commits;
        std::size_t creates;
    };
    // Eight bytes that differ from the verifier in a default WriteReply. In NFSv3 a changed
    // verifier means the server may have lost data it had not yet committed.
    const std::array<char, 8> restarted{'r', 'e', 's', 't', 'a', 'r', 't', '!'};
    // Replies that are not fully stable cost one commit per write, hence 3 for three writes. In
    // the last case the first commit answers with another verifier, so the file is created again
    // and written from offset 0: one commit for the lost attempt and three for the new one make 4,
    // with 2 creates.
    const std::vector<Case> cases = {
        {"file sync", {}, {}, "", {0, 4096, 8192}, 0, 1},
        {"zero count", [](std::size_t, std::uint64_t, std::uint32_t) { return ScriptedNfsServer::WriteReply{.count = 0}; },
         {}, "nfs origin write: server accepted zero bytes", {0}, 0, 1},
        {"over-long count",
         [](std::size_t, std::uint64_t, std::uint32_t count) { return ScriptedNfsServer::WriteReply{.count = count + 1}; },
         {}, "nfs origin write: server accepted 4097 bytes of 4096 sent", {0}, 0, 1},
        {"short counts",
         [](std::size_t, std::uint64_t, std::uint32_t count) {
             // The next write starts where the accepted bytes end, giving 0, 3000, 6000 and 9000.
             // The last call offers only 1000 bytes; the minimum keeps the reply from claiming
             // more than was sent, which would be refused as over-long.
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
        // A new server for each case, so the call counts below start from zero.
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
            // A write that wrongly succeeds compares as an empty string and fails here, without
            // reading an error that does not exist.
            EXPECT_EQ(written ? std::string() : written.error(), c.error) << c.label;
        }
        EXPECT_EQ(write_offsets(server), c.offsets) << c.label;
        EXPECT_EQ(server.count_of(NFS3_COMMIT), c.commits) << c.label;
        EXPECT_EQ(server.count_of(NFS3_CREATE), c.creates) << c.label;
    }
}

TEST(ScriptedNfsServer, EntriesListedWithoutAttributesAreAskedForThem) {
    ScriptedNfsServer server;
    // The three entries cover what a READDIRPLUS reply may leave out: attributes only, both handle
    // and attributes, or nothing.
    server.set_directory("root", {{.name = "weights", .handle = "hw", .attributes = std::nullopt},
                                  {.name = "sub", .handle = std::nullopt, .attributes = std::nullopt},
                                  {.name = "plain", .handle = "hp", .attributes = nfs::NfsAttributes{1, 7}}});
    server.set_attributes("hw", {.kind = 1, .size = 123456});
    server.set_object("sub", "hs", nfs::NfsAttributes{.kind = 2, .size = 4096});
    std::vector<nfs::NfsDirEntry> listed;
    auto done = on_scripted_session(server, [&](nfs::NfsSession& session) -> asio::awaitable<nfs::NfsResult<void>> {
        auto entries = co_await session.read_dir_all(session.root());
        if (!entries) co_return std::unexpected(entries.error());
        // Moved out to the test's own vector, because the session and the coroutine are gone by
        // the time the entries are checked.
        listed = std::move(*entries);
        co_return nfs::NfsResult<void>{};
    });
    ASSERT_TRUE(done.has_value()) << done.error();
    ASSERT_EQ(listed.size(), 3U);
    EXPECT_EQ(listed[0].name, "weights");
    ASSERT_TRUE(listed[0].attributes);
    EXPECT_EQ(listed[0].attributes->size, 123456U);
    EXPECT_EQ(listed[1].name, "sub");
    // The listing gave no handle for this entry, so these bytes can only have come from the
    // lookup.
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
        // The handle "loop" is both the directory and its only entry, so each step down finds the
        // same directory again.
        server.set_object("loop", "loop", nfs::NfsAttributes{.kind = 2, .size = 0});
        server.set_directory("loop", {{.name = "loop", .handle = "loop", .attributes = nfs::NfsAttributes{2, 0}}});
        auto removed = on_scripted_session(server, [&](nfs::NfsSession& session) -> asio::awaitable<nfs::NfsResult<void>> {
            co_return co_await session.remove_tree(session.root(), "loop");
        });
        EXPECT_EQ(removed ? std::string() : removed.error(), "nfs origin: tree too deep to remove");
        // Removal empties a directory before removing it. The descent hits its depth bound first,
        // so the error comes back with no RMDIR sent.
        EXPECT_EQ(server.count_of(NFS3_RMDIR), 0U);
    }
}

using Entries = std::vector<ScriptedNfsServer::Entry>;

// These bytes spell the handle "repo" under which the cases register the starting directory; the
// two must stay equal or the walks would start somewhere else.
const nfs::NfsFileHandle kRepo{'r', 'e', 'p', 'o'};

// Listed with both handle and attributes, so a walk can go down without asking for either. The
// handle is the directory's identity: two entries with one handle are the same directory whatever
// their names.
ScriptedNfsServer::Entry directory(const std::string& name, const std::string& handle) {
    return {.name = name, .handle = handle, .attributes = nfs::NfsAttributes{.kind = 2, .size = 0}};
}

ScriptedNfsServer::Entry file(const std::string& name) {
    return {.name = name, .handle = "file-" + name, .attributes = nfs::NfsAttributes{.kind = 1, .size = 5}};
}

using WalkBody = std::function<asio::awaitable<nfs::NfsResult<void>>(nfs::NfsSession&)>;

// One of the walks from the directory "repo", as its errors name it.
struct NamedWalk {
    // The word the walk's errors put before "tree", as in "nfs origin: snapshot tree has a cycle
    // at ...".
    std::string tree;
    std::string prefix;  // before the paths in its errors
    WalkBody body;
};

// The walks through the process's client.
std::vector<NamedWalk> client_walks(nfs::NfsOriginClient& client) {
    // The bodies hold the client by reference, so it must outlive the returned walks. They drop
    // what a walk found and pass on only its error.
    return {
        {"repo", "", [&client](nfs::NfsSession& session) -> asio::awaitable<nfs::NfsResult<void>> {
             auto tree = co_await client.walk_repo_tree(session, kRepo);
             if (!tree) co_return std::unexpected(tree.error());
             co_return nfs::NfsResult<void>{};
         }},
        {"snapshot", "", [&client](nfs::NfsSession& session) -> asio::awaitable<nfs::NfsResult<void>> {
             const std::vector<nfs::NfsFileHandle> chain{kRepo};
             auto files = co_await client.snapshot_files(session, chain);
             if (!files) co_return std::unexpected(files.error());
             co_return nfs::NfsResult<void>{};
         }},
        {"directory", "models--o--m/", [&client](nfs::NfsSession& session) -> asio::awaitable<nfs::NfsResult<void>> {
             auto size = co_await client.walk_dir_size(session, kRepo, "models--o--m");
             if (!size) co_return std::unexpected(size.error());
             co_return nfs::NfsResult<void>{};
         }},
    };
}

struct WalkOutcome {
    std::string error;  // "" when the walk succeeded
    std::size_t listings = 0;
};

// Runs every walk on one session of the server.
std::vector<WalkOutcome> run_walks(ScriptedNfsServer& server, const std::vector<NamedWalk>& walks) {
    // One result per walk, in the order given. A walk's error is recorded and not returned, so a
    // refused walk does not keep the next from running.
    std::vector<WalkOutcome> outcomes;
    auto ran = on_scripted_session(server, [&](nfs::NfsSession& session) -> asio::awaitable<nfs::NfsResult<void>> {
        for (const NamedWalk& walk : walks) {
            // The server's count runs on across the walks, so each walk is charged the difference:
            // if the first takes it from 0 to 2 and the second from 2 to 4, both report 2.
            const std::size_t before = server.count_of(NFS3_READDIRPLUS);
            auto walked = co_await walk.body(session);
            outcomes.push_back({walked ? std::string() : walked.error(), server.count_of(NFS3_READDIRPLUS) - before});
        }
        co_return nfs::NfsResult<void>{};
    });
    // Walk errors do not reach this result, so a failure here means the session did not open. The
    // outcomes are then empty, which is why callers check their number before indexing.
    EXPECT_TRUE(ran.has_value()) << ran.error();
    return outcomes;
}

TEST(ScriptedNfsServer, WalksRefuseADirectoryListedBelowItselfAfterListingEachDirectoryOnce) {
    struct Case {
        std::string label;
        std::map<std::string, Entries> directories;
        std::string path;  // where the cycle is met; "" for a tree without one
        // READDIRPLUS calls for one walk. The entry that closes a cycle is recognised by its
        // handle before it is listed: for "a/b/up" only repo, A and B are listed, which makes 3.
        // In the tree without a cycle, B is listed once below A and once below the start, which
        // makes 4.
        std::size_t listings;
    };
    const std::vector<Case> cases = {
        {"a directory that lists itself",
         {{"repo", {file("README.md"), directory("sub", "S")}}, {"S", {directory("again", "S"), file("late")}}},
         "sub/again", 2},
        {"a child that lists its parent",
         {{"repo", {directory("a", "A")}}, {"A", {directory("b", "B")}}, {"B", {file("w"), directory("up", "A")}}},
         "a/b/up", 3},
        {"a directory that lists the start", {{"repo", {directory("a", "A")}}, {"A", {directory("top", "repo")}}},
         "a/top", 2},
        // The same directory in two branches lies on neither one's way down.
        {"one directory in two branches",
         {{"repo", {directory("a", "A"), directory("b", "B")}}, {"A", {directory("x", "B")}}, {"B", {file("w")}}}, "",
         4},
    };
    // This client only runs the walks; the session they use is opened by the client that
    // on_scripted_session makes.
    const auto client = nfs::make_libnfs_client();
    for (const Case& c : cases) {
        ScriptedNfsServer server;
        for (const auto& [handle, entries] : c.directories) server.set_directory(handle, entries);
        const std::vector<NamedWalk> walks = client_walks(*client);
        const std::vector<WalkOutcome> outcomes = run_walks(server, walks);
        ASSERT_EQ(outcomes.size(), walks.size()) << c.label;
        for (std::size_t index = 0; index < walks.size(); ++index) {
            const NamedWalk& walk = walks[index];
            // The directory walk is given a name for its start and puts it before the path, so its
            // first case reads "models--o--m/sub/again" where the others read "sub/again".
            const std::string expected =
                c.path.empty() ? std::string()
                               : fmt::format("nfs origin: {} tree has a cycle at {}{} (a directory listed below itself)",
                                             walk.tree, walk.prefix, c.path);
            EXPECT_EQ(outcomes[index].error, expected) << c.label << ", " << walk.tree;
            EXPECT_EQ(outcomes[index].listings, c.listings) << c.label << ", " << walk.tree;
        }
    }
}

// The walks themselves, each stopping after `limit` entries.
std::vector<NamedWalk> bounded_walks(std::uint64_t limit) {
    // Calls the walk functions directly, since the client's methods take no limit. They need the
    // concrete session type; the cast to a reference would throw std::bad_cast for any other
    // session.
    return {
        {"repo", "", [limit](nfs::NfsSession& session) -> asio::awaitable<nfs::NfsResult<void>> {
             nfs::NfsRepoTree tree;
             co_return co_await nfs::nfs_walk_repo_tree(dynamic_cast<nfs::LibnfsSession&>(session), kRepo, tree, limit);
         }},
        {"snapshot", "", [limit](nfs::NfsSession& session) -> asio::awaitable<nfs::NfsResult<void>> {
             nfs::NfsSnapshotFiles files;
             std::vector<nfs::NfsFileHandle> chain{kRepo};
             co_return co_await nfs::nfs_walk_snapshot_tree(dynamic_cast<nfs::LibnfsSession&>(session), std::move(chain),
                                                            files, limit);
         }},
        {"directory", "", [limit](nfs::NfsSession& session) -> asio::awaitable<nfs::NfsResult<void>> {
             bool cut = false;
             auto size = co_await nfs::nfs_walk_dir(dynamic_cast<nfs::LibnfsSession&>(session), kRepo, "models--o--m",
                                                    cut, limit);
             if (!size) co_return std::unexpected(size.error());
             co_return nfs::NfsResult<void>{};
         }},
    };
}

// The limit counts entries over the whole walk, not per directory: 2 in the start and 3 in each
// child make 8. A limit of 8 therefore passes, while 7 is exceeded only in the third listing.
TEST(ScriptedNfsServer, WalksStopAtTheirEntryLimitInOneListingOrAcrossMany) {
    struct Case {
        std::string label;
        std::uint64_t limit;
        // Three states: no value leaves the start's listing finite, false makes it endless with
        // real entries, true makes it endless with pages of only ".".
        std::optional<bool> endless;  // the start's listing never ends (with pages of only ".")
        bool refused;
        std::size_t listings;
    };
    // Eight entries in three directories.
    const std::map<std::string, Entries> wide = {{"repo", {directory("a", "A"), directory("b", "B")}},
                                                 {"A", {file("f1"), file("f2"), file("f3")}},
                                                 {"B", {file("g1"), file("g2"), file("g3")}}};
    // The endless cases are refused at the 21st and 22nd listing for a limit of 20. Pages of only
    // "." must be bounded as well, or a walk that counted nothing but real entries would never
    // end.
    const std::vector<Case> cases = {
        {"a tree of as many entries as the limit", 8, std::nullopt, false, 3},
        {"a tree of more entries than the limit", 7, std::nullopt, true, 3},
        {"a listing that never ends", 20, false, true, 21},
        {"a listing that never ends with pages of only \".\"", 20, true, true, 22},
    };
    for (const Case& c : cases) {
        ScriptedNfsServer server;
        for (const auto& [handle, entries] : wide) server.set_directory(handle, entries);
        // Tests whether a value is present, not what it is: false still turns the endless listing
        // on.
        if (c.endless) server.endless_listing("repo", *c.endless);
        const std::vector<NamedWalk> walks = bounded_walks(c.limit);
        const std::vector<WalkOutcome> outcomes = run_walks(server, walks);
        // Stops the test here if the session never opened, before the loop indexes outcomes that
        // are not there.
        ASSERT_EQ(outcomes.size(), walks.size()) << c.label;
        for (std::size_t index = 0; index < walks.size(); ++index) {
            const std::string expected =
                c.refused ? fmt::format("nfs origin: {} tree has more than {} entries", walks[index].tree, c.limit)
                          : "";
            EXPECT_EQ(outcomes[index].error, expected) << c.label << ", " << walks[index].tree;
            // The number of listings shows when the walk stopped, which the error text alone would
            // not.
            EXPECT_EQ(outcomes[index].listings, c.listings) << c.label << ", " << walks[index].tree;
        }
    }
}

}  // namespace scripted_server_test
