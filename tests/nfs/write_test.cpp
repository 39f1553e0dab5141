/*
 * Checks what the client writes to an NFS server: single session calls first, then seed_tree,
 * which copies a local tree into a folder of the export. The tests keep two sides apart, local for
 * the tree to be sent and dir() for what the server holds. A seed may resume a file whose source
 * was recorded beforehand; a tree refused for its ownership must leave the destination empty. The
 * ownership tests expect owner 0 and hand folders to uid 65534, so they have to run as root.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "nfs_server_fixture.hpp"
#include "support/posix_acl.hpp"
#include "transfer/seed_staging.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace tamber_worker;
using tamber_worker::testing::read_text;
using tamber_worker::testing::run_to_end;
using tamber_worker::testing::write_text;

namespace write_test {

using nfs_server_fixture::CountingPacer;
using nfs_server_fixture::random_bytes;

class NfsWrite : public nfs_server_fixture::NfsLocalTreeTest {
protected:
    NfsWrite() : NfsLocalTreeTest("nfs-write") {}
};

TEST_F(NfsWrite, WriteFileReplacesTheWholeFileAndRemovalsCanBeRepeated) {
    write("marker.lock", std::string(100, 'o'));
    // Each step returns its own error at once, so the assertion after the session names the call
    // that failed.
    auto done = on_session([&](nfs::NfsSession& session) -> asio::awaitable<nfs::NfsResult<void>> {
        // A whole-file write over a longer file leaves no old tail.
        if (auto written = co_await session.write_file(session.root(), "marker.lock", "new"); !written) co_return written;
        if (auto written = co_await session.write_file(session.root(), "empty", ""); !written) co_return written;
        auto made = co_await session.mkdir(session.root(), "d");
        if (!made) co_return std::unexpected(made.error());
        // Unlike the removals, mkdir and rename are not repeatable: the second call gets the
        // server's error.
        auto again = co_await session.mkdir(session.root(), "d");
        EXPECT_EQ(nfs_server_fixture::error_of(again), "nfs origin mkdir d: NFS3ERR_EXIST");
        // The target is stored as text and read relative to the link's folder, so it still leads
        // to marker.lock after d has become e.
        if (auto linked = co_await session.symlink(*made, "l", "../marker.lock"); !linked) co_return linked;
        if (auto written = co_await session.write_file(*made, "f", "x"); !written) co_return written;
        if (auto renamed = co_await session.rename(session.root(), "d", "e"); !renamed) co_return renamed;
        auto renamed_again = co_await session.rename(session.root(), "d", "e");
        EXPECT_EQ(nfs_server_fixture::error_of(renamed_again), "nfs origin rename d → e: NFS3ERR_NOENT");
        // A name that is not there counts as removed, which lets an interrupted cleanup be run
        // again.
        if (auto removed = co_await session.remove(session.root(), "never-there"); !removed) co_return removed;
        auto space = co_await session.fsstat();
        EXPECT_TRUE(space && space->total_bytes > 0 && space->free_bytes <= space->total_bytes);
        co_return nfs::NfsResult<void>{};
    });
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(read_text(dir() / "marker.lock"), "new");
    EXPECT_EQ(fs::file_size(dir() / "empty"), 0U);
    EXPECT_EQ(fs::read_symlink(dir() / "e" / "l"), "../marker.lock");
    EXPECT_EQ(read_text(dir() / "e" / "f"), "x");

    // A tree goes, links are removed and never followed; a second removal succeeds.
    for (int round = 0; round < 2; ++round) {
        auto removed = on_session([&](nfs::NfsSession& session) -> asio::awaitable<nfs::NfsResult<void>> {
            co_return co_await session.remove_tree(session.root(), "e");
        });
        ASSERT_TRUE(removed.has_value()) << removed.error();
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir() / "e")));
    // The link e/l pointed at this file: had the removal followed it, the file would be gone.
    EXPECT_EQ(read_text(dir() / "marker.lock"), "new");
}

TEST_F(NfsWrite, SeedingATreeRecreatesItAndResumesFilesItsSourcesProve) {
    // A local repository in the hub layout.
    const fs::path repo = local / "repo";
    const std::string blob = random_bytes(3U << 20, 4);
    fs::create_directories(repo / "blobs");
    fs::create_directories(repo / "refs");
    fs::create_directories(repo / "snapshots" / "rev" / "nested");
    write_text(repo / "blobs" / "aaa", blob);
    write_text(repo / "blobs" / "bbb", "second blob");
    write_text(repo / "blobs" / "ccc", "third");
    write_text(repo / "refs" / "main", "rev");
    fs::create_symlink("../../blobs/aaa", repo / "snapshots" / "rev" / "model.bin");
    fs::create_symlink("../../../blobs/bbb", repo / "snapshots" / "rev" / "nested" / "b.json");

    // What an interrupted seed left: a short copy of aaa (its source
    // recorded), a longer bbb, a directory where ccc goes and a file where a
    // link goes.
    fs::create_directories(dir() / "dest" / "blobs" / "ccc" / "inner");
    write_text(dir() / "dest" / "blobs" / "aaa", blob.substr(0, 1U << 20));
    // 27 bytes where the source has 11: writing over it without cutting would leave 16 old ones.
    // No source is recorded for bbb, and it is sent whole.
    write_text(dir() / "dest" / "blobs" / "bbb", "a longer, stale second blob");
    fs::create_directories(dir() / "dest" / "snapshots" / "rev");
    write_text(dir() / "dest" / "snapshots" / "rev" / "model.bin", "not a link");
    const fs::path record = local / "seed-staging.json";
    auto sources = transfer::seed_staging::open_nfs_seed_sources(record, true);
    ASSERT_TRUE(sources) << sources.error().display();
    struct stat aaa {};
    ASSERT_EQ(::stat((repo / "blobs" / "aaa").c_str(), &aaa), 0);
    // The record ties blobs/aaa to the state of the local file as it is now. That is what lets the
    // seed keep the first MiB on the server and send only the rest.
    ASSERT_TRUE((*sources)->record("blobs/aaa", aaa));

    // Expected total for the first run: 2,097,152 bytes of aaa, 11 of bbb, 5 of ccc and 3 of
    // refs/main, 2,097,171 in all. The links add nothing.
    CountingPacer pacer;
    auto seeded = on_session([&](nfs::NfsSession& session) -> asio::awaitable<nfs::NfsResult<void>> {
        auto dest = co_await session.lookup(session.root(), "dest");
        co_return co_await client->seed_tree(session, repo, (*dest)->handle, &pacer, sources->get());
    });
    ASSERT_TRUE(seeded.has_value()) << seeded.error();
    // With --no-dereference links are compared by their target text, so a link that arrived as a
    // copy of its blob counts as a difference. The exit status is 0 only if diff finds none.
    const int differ = std::system(fmt::format("diff -r --no-dereference '{}' '{}' >/dev/null", repo.string(),
                                               (dir() / "dest").string())
                                       .c_str());
    EXPECT_EQ(differ, 0);
    EXPECT_EQ(fs::read_symlink(dir() / "dest" / "snapshots" / "rev" / "model.bin"), "../../blobs/aaa");
    // Only the missing tail of aaa went over the wire, and all of bbb, ccc, refs/main.
    EXPECT_EQ(pacer.paced, (blob.size() - (1U << 20)) + 11 + 5 + 3);

    // Every file complete, its source recorded: nothing more is sent.
    pacer.paced = 0;
    // The test itself recorded only aaa; that nothing is sent now shows that the first run left
    // the other files proven in the same sources object.
    auto again = on_session([&](nfs::NfsSession& session) -> asio::awaitable<nfs::NfsResult<void>> {
        auto dest = co_await session.lookup(session.root(), "dest");
        co_return co_await client->seed_tree(session, repo, (*dest)->handle, &pacer, sources->get());
    });
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(pacer.paced, 0U);
}

TEST_F(NfsWrite, SeedingRefusesFifosAndTreesDeeperThanSixteenLevels) {
    const fs::path with_fifo = local / "fifo-tree";
    fs::create_directories(with_fifo);
    ASSERT_EQ(::mkfifo((with_fifo / "pipe").c_str(), 0600), 0);
    fs::path deep = local / "deep-tree";
    // d0 to d16, one level more than the sixteen allowed, and no file in them: the depth alone is
    // refused.
    for (int level = 0; level < 17; ++level) deep /= fmt::format("d{}", level);
    fs::create_directories(deep);
    struct Case {
        fs::path tree;
        std::string error;
    };
    for (const Case& c : {Case{with_fifo, fmt::format("unsupported local entry {}", (with_fifo / "pipe").string())},
                          Case{local / "deep-tree", "nfs origin: local tree too deep"}}) {
        auto seeded = on_session([&](nfs::NfsSession& session) -> asio::awaitable<nfs::NfsResult<void>> {
            co_return co_await client->seed_tree(session, c.tree, session.root(), nullptr);
        });
        ASSERT_FALSE(seeded.has_value());
        EXPECT_EQ(seeded.error(), c.error);
    }
}

// The tree a seed sends is the worker's own: a top folder that is a link,
// that others may write, or that another user owns (who could put a hard
// link to any file root may read there) is refused before anything is read.
TEST_F(NfsWrite, SeedingRefusesATreeThatIsNotTheWorkersOwn) {
    const fs::path host = local / "host-folder";
    fs::create_directories(host);
    write_text(host / "secret", "root only");
    const fs::path linked = local / "linked-tree";
    // The link leads to a folder the worker made itself, so the refusal comes from the link alone.
    fs::create_directory_symlink(host, linked);
    const fs::path open_to_all = local / "open-tree";
    fs::create_directories(open_to_all);
    write_text(open_to_all / "file", "x");
    // The mode a new folder gets is narrowed by the umask; chmod is not, so the folder really has
    // the 777 that the message expects.
    ASSERT_EQ(::chmod(open_to_all.c_str(), 0777), 0);
    const fs::path theirs = local / "their-tree";
    fs::create_directories(theirs);
    // A hard link is the same file under a second name: it keeps root as its owner when the folder
    // around it is handed to uid 65534.
    ASSERT_EQ(::link((host / "secret").c_str(), (theirs / "secret").c_str()), 0);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    // 755 lets only the owner write, so the foreign owner is the one reason left to refuse the
    // tree.
    ASSERT_EQ(::chmod(theirs.c_str(), 0755), 0);
    struct Case {
        fs::path tree;
        std::string error;
    };
    for (const Case& c : {Case{linked, fmt::format("read local dir {}: Not a directory", linked.string())},
                          Case{open_to_all, fmt::format("local dir {} is not the worker's own (owner 0, mode 777): not seeded",
                                                        open_to_all.string())},
                          Case{theirs, fmt::format("local dir {} is not the worker's own (owner 65534, mode 755): not seeded",
                                                   theirs.string())}}) {
        auto made = on_session([&](nfs::NfsSession& session) -> asio::awaitable<nfs::NfsResult<void>> {
            auto dest = co_await session.mkdir(session.root(), c.tree.filename().string());
            if (!dest) co_return std::unexpected(dest.error());
            co_return co_await client->seed_tree(session, c.tree, *dest, nullptr);
        });
        ASSERT_FALSE(made.has_value()) << c.tree;
        EXPECT_EQ(made.error(), c.error);
        // is_empty throws if the path is missing, so this proves both that the folder was made and
        // that nothing was put in it.
        EXPECT_TRUE(fs::is_empty(dir() / c.tree.filename())) << c.tree;
    }
}

// The same holds of what the mode bits do not show and of the way to the
// tree: an ACL that lets another user write the top folder, and a folder of
// another user's on the path (who could swap the tree for a link to any
// folder at any moment), are refused before anything is read.
TEST_F(NfsWrite, SeedingRefusesATreeOthersMayChangeThroughAnAclOrTheWayToIt) {
    const fs::path with_acl = local / "acl-tree";
    fs::create_directories(with_acl);
    write_text(with_acl / "file", "x");
    ASSERT_EQ(::chmod(with_acl.c_str(), 0755), 0);
    // For a named user's write entry to take effect the ACL mask must allow writing, and with an
    // ACL the group bits of the mode show that mask. So the 755 set above is reported as 775
    // below.
    ASSERT_TRUE(tamber_worker::testing::give_write_through_acl(with_acl, 65534)) << "the test's folder keeps no ACLs";
    const fs::path their_folder = local / "their-folder";
    const fs::path below_theirs = their_folder / "tree";
    fs::create_directories(below_theirs);
    write_text(below_theirs / "file", "x");
    ASSERT_EQ(::chmod(below_theirs.c_str(), 0755), 0);
    // Only the folder above changes hands; the tree keeps root and mode 755, so its own bits give
    // no ground to refuse it.
    ASSERT_EQ(::chown(their_folder.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(their_folder.c_str(), 0755), 0);
    struct Case {
        fs::path tree;
        std::string error;
    };
    for (const Case& c :
         {Case{with_acl, fmt::format("local dir {} is not the worker's own (owner 0, mode 775): gives uid 65534 write "
                                     "through its ACL: not seeded",
                                     with_acl.string())},
          Case{below_theirs, fmt::format("local dir {} is not the worker's own: {}", below_theirs.string(),
                                         their_folder.string())}}) {
        auto made = on_session([&](nfs::NfsSession& session) -> asio::awaitable<nfs::NfsResult<void>> {
            auto dest = co_await session.mkdir(session.root(), c.tree.filename().string() + "-seeded");
            if (!dest) co_return std::unexpected(dest.error());
            co_return co_await client->seed_tree(session, c.tree, *dest, nullptr);
        });
        ASSERT_FALSE(made.has_value()) << c.tree;
        // The expected text is only the start of the message. What stands between the folder's
        // path and the closing words is left open, so both ends are checked.
        EXPECT_TRUE(made.error().starts_with(c.error)) << made.error();
        EXPECT_TRUE(made.error().ends_with(": not seeded")) << made.error();
        EXPECT_TRUE(fs::is_empty(dir() / (c.tree.filename().string() + "-seeded"))) << c.tree;
    }
}

}  // namespace write_test
