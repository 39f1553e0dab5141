/*
 * Builds repositories in the directory an NFS server exports, reads them back through a client
 * session and compares what the walks report. Files and links are written before the session that
 * reads them is opened, so a walk meets a finished tree. on_session runs a test's coroutine to its
 * end and hands back the result; snapshot rests on it and on chain_of. The snapshot walk resolves
 * links and refuses absolute ones, the tree walk reports them as stored, and the size walk stops
 * at its depth bound where the other two fail.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "nfs_server_fixture.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace tamber_worker;
using tamber_worker::testing::run_to_end;

namespace walk_test {

using Files = std::map<std::string, std::uint64_t>;

// Forty characters, all hex digits, so it has the form the ref test accepts. As the content of
// refs/main it also gives that file its expected size of 40.
const std::string kRevision(40, 'c');

class NfsWalk : public nfs_server_fixture::NfsServerTest {
protected:
    // Runs `body` on a session of the test's origin, closing it afterwards.
    template <class T, class Body>
    T on_session(Body body) {
        // The coroutine reads body through the lambda's captures, which live in the lambda object
        // and not in the coroutine frame. That object is a temporary of this expression, so it
        // lasts until run_to_end has returned the result.
        return run_to_end([&]() -> asio::awaitable<T> {
            auto opened = co_await client->open(origin());
            if (!opened) throw std::runtime_error(opened.error());
            T result = co_await body(**opened);
            co_await (*opened)->close();
            co_return result;
        }());
    }

    // The handles of the path's directories, from the root down.
    asio::awaitable<std::vector<nfs::NfsFileHandle>> chain_of(nfs::NfsSession& session, std::vector<std::string> path) {
        std::vector<nfs::NfsFileHandle> chain;
        // The root is only the starting point and is not put in the chain: {repo, snapshots,
        // revision} gives three handles, the repository's first.
        nfs::NfsFileHandle current = session.root();
        for (const std::string& part : path) {
            auto found = co_await session.lookup(current, part);
            // Two layers to check: the outer one is the call's own failure, the inner one is empty
            // when the name is not there.
            if (!found || !*found) throw std::runtime_error("missing " + part);
            current = (*found)->handle;
            chain.push_back(current);
        }
        co_return chain;
    }

    // (path, size) of a snapshot of repository `repo`, or the walk's error.
    nfs::NfsResult<Files> snapshot(const std::string& repo) {
        return on_session<nfs::NfsResult<Files>>([&](nfs::NfsSession& session) -> asio::awaitable<nfs::NfsResult<Files>> {
            std::vector<std::string> path{repo, "snapshots", kRevision};
            auto chain = co_await chain_of(session, std::move(path));
            auto listed = co_await client->snapshot_files(session, chain);
            if (!listed) co_return std::unexpected(listed.error());
            co_return Files(listed->begin(), listed->end());
        });
    }
};

TEST_F(NfsWalk, ASnapshotListsItsLinksWithTheSizesOfTheBlobsTheyLeadTo) {
    write("repo/blobs/aaa", std::string(1234, 'a'));
    write("repo/blobs/bbb", std::string(77, 'b'));
    write("repo/snapshots/" + kRevision + "/README.md", "plain file");
    link("repo/snapshots/" + kRevision + "/model.safetensors", "../../blobs/aaa");
    // From sub/deeper the four steps up pass sub, the revision and snapshots and end in the
    // repository, where blobs lies; a link at the top of the snapshot needs two.
    link("repo/snapshots/" + kRevision + "/sub/deeper/tokenizer.json", "../../../../blobs/bbb");
    link("repo/snapshots/" + kRevision + "/to-a-dir", "../../blobs");
    // Neither the link to a directory nor this one without a target appears in the expected list,
    // and neither fails the walk.
    link("repo/snapshots/" + kRevision + "/dangling", "../../blobs/none");
    const auto files = snapshot("repo");
    ASSERT_TRUE(files.has_value()) << files.error();
    EXPECT_EQ(*files, (Files{{"README.md", 10}, {"model.safetensors", 1234}, {"sub/deeper/tokenizer.json", 77}}));
}

// A failed resolution names the snapshot link and its target beside the
// reason: the operator must find the entry. Chains are as long as the kernel
// follows on a mounted origin, 40 links, and no longer.
TEST_F(NfsWalk, LinksThatLeaveTheRepositoryOrChainTooDeepFailTheWalk) {
    struct Case {
        std::string target;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"../../../outside", "nfs origin: symlink escapes the repository: snapshot link bad -> ../../../outside"},
        {"/etc/passwd", "nfs origin: absolute symlink target refused: snapshot link bad -> /etc/passwd"},
        {"../../hops/l0", "nfs origin: symlink chain too deep: snapshot link bad -> ../../hops/l0"},
    };
    // The file exists on the export, so the first case cannot fail for a missing target. Three
    // steps up from the revision directory reach the folder above repo0, one too far.
    write("outside", "x");
    // bad → hops/l0 → l1 → … → l39 → the blob: 41 links in a row.
    write("chain/blobs/blob", "12345");
    // 39 links here (l0 to l38) and l39 below as the fortieth; bad, which enters at l0, makes one
    // more than the limit.
    for (int hop = 0; hop < 39; ++hop) link(fmt::format("chain/hops/l{}", hop), fmt::format("l{}", hop + 1));
    link("chain/hops/l39", "../blobs/blob");
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const std::string repo = index == 2 ? "chain" : fmt::format("repo{}", index);
        // A good file beside the bad link shows that one refused link fails the whole listing, not
        // just its own entry.
        write(repo + "/snapshots/" + kRevision + "/ok.txt", "ok");
        link(repo + "/snapshots/" + kRevision + "/bad", cases[index].target);
        const auto files = snapshot(repo);
        ASSERT_FALSE(files.has_value()) << cases[index].target;
        EXPECT_EQ(files.error(), cases[index].error);
    }
    // Forty links in a row (the snapshot's own, then l1 … l39) ending at the file resolve.
    write("forty/blobs/blob", "12345");
    // Starting at l1 drops one link: 38 here, l39 and the snapshot's own link make 40.
    for (int hop = 1; hop < 39; ++hop) link(fmt::format("forty/hops/l{}", hop), fmt::format("l{}", hop + 1));
    link("forty/hops/l39", "../blobs/blob");
    link("forty/snapshots/" + kRevision + "/file", "../../hops/l1");
    const auto forty = snapshot("forty");
    ASSERT_TRUE(forty.has_value()) << forty.error();
    EXPECT_EQ(*forty, (Files{{"file", 5}}));
}

TEST_F(NfsWalk, RefsResolveMainFirstThenTheFirstNameAndOnlyHexRevisions) {
    struct Case {
        std::map<std::string, std::string> refs;
        std::optional<std::string> revision;
    };
    const std::string upper = std::string(40, 'A');
    // Lengths 40 and 64 pass, 39 and 41 do not, nor does a g among the digits. Without main the
    // first name in order wins, so alpha's text is returned and not beta's. Blanks around the text
    // are cut off, while upper-case digits come back as written.
    const std::vector<Case> cases = {
        {{{"main", std::string(40, 'a')}, {"a-branch", std::string(40, 'b')}}, std::string(40, 'a')},
        {{{"beta", std::string(64, 'b')}, {"alpha", std::string(64, 'f')}}, std::string(64, 'f')},
        {{{"main", "  " + upper + "\n"}}, upper},
        {{{"main", std::string(39, 'a')}}, std::nullopt},
        {{{"main", std::string(41, 'a')}}, std::nullopt},
        {{{"main", std::string(39, 'a') + "g"}}, std::nullopt},
        {{}, std::nullopt},
        // A publish cut short leaves only its temporary: not a ref.
        {{{".main.tmbr-publish", std::string(40, 'c')}}, std::nullopt},
        {{{".main.tmbr-publish", std::string(40, 'c')}, {"v1", std::string(40, 'd')}}, std::string(40, 'd')},
    };
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const std::string repo = fmt::format("r{}", index);
        // The case without refs gets a repository with no refs directory at all; that must give an
        // empty result, not an error.
        fs::create_directories(dir() / repo);
        for (const auto& [ref, text] : cases[index].refs) write(repo + "/refs/" + ref, text);
    }
    on_session<int>([&](nfs::NfsSession& session) -> asio::awaitable<int> {
        for (std::size_t index = 0; index < cases.size(); ++index) {
            auto repo = co_await session.lookup(session.root(), fmt::format("r{}", index));
            auto revision = co_await client->resolve_ref_revision(session, (*repo)->handle);
            // ASSERT_ macros contain a plain return, which a coroutine may not have, so the check
            // is an EXPECT_ and the if below guards the access.
            EXPECT_TRUE(revision.has_value()) << index;
            if (revision) {
                EXPECT_EQ(*revision, cases[index].revision) << index;
            }
        }
        co_return 0;
    });
}

TEST_F(NfsWalk, TheRepositoryTreeWalkListsDirectoriesFilesAndLinksAsStored) {
    write("repo/blobs/aaa", "blob-bytes");
    write("repo/refs/main", kRevision);
    link("repo/snapshots/" + kRevision + "/config.json", "../../blobs/aaa");
    link("repo/snapshots/" + kRevision + "/abs", "/etc/passwd");
    auto tree = on_session<nfs::NfsResult<nfs::NfsRepoTree>>(
        [&](nfs::NfsSession& session) -> asio::awaitable<nfs::NfsResult<nfs::NfsRepoTree>> {
            auto repo = co_await session.lookup(session.root(), "repo");
            co_return co_await client->walk_repo_tree(session, (*repo)->handle);
        });
    ASSERT_TRUE(tree.has_value()) << tree.error();
    std::vector<std::string> directories = tree->directories;
    std::ranges::sort(directories);
    EXPECT_EQ(directories, (std::vector<std::string>{"blobs", "refs", "snapshots", "snapshots/" + kRevision}));
    std::map<std::string, std::uint64_t> files;
    for (const auto& file : tree->files) files[file.path] = file.size;
    EXPECT_EQ(files, (std::map<std::string, std::uint64_t>{{"blobs/aaa", 10}, {"refs/main", 40}}));
    std::map<std::string, std::string> links;
    for (const auto& entry : tree->links) links[entry.path] = entry.target;
    EXPECT_EQ(links, (std::map<std::string, std::string>{{"snapshots/" + kRevision + "/config.json", "../../blobs/aaa"},
                                                         {"snapshots/" + kRevision + "/abs", "/etc/passwd"}}));
    // A parent comes before its children.
    const auto parent = std::ranges::find(tree->directories, "snapshots");
    // Iterators into the walk's own list compare by position. In the sorted copy the parent would
    // come first whatever the walk had done.
    const auto child = std::ranges::find(tree->directories, "snapshots/" + kRevision);
    EXPECT_LT(parent, child);
}

TEST_F(NfsWalk, DepthBoundsCutTheSizeWalkButFailTheTreeAndSnapshotWalks) {
    std::string deep = "repo/snapshots/" + kRevision;
    // d0 to d16 are 17 nested folders below the revision, enough to pass the depth bound of each
    // walk tested here.
    for (int level = 0; level < 17; ++level) deep += fmt::format("/d{}", level);
    write(deep + "/leaf", std::string(1000, 'x'));
    write("repo/snapshots/" + kRevision + "/top", std::string(10, 'x'));
    const auto files = snapshot("repo");
    ASSERT_FALSE(files.has_value());
    EXPECT_EQ(files.error(), "nfs origin: snapshot tree too deep");

    auto outcome = on_session<std::pair<nfs::NfsResult<std::uint64_t>, std::string>>(
        [&](nfs::NfsSession& session) -> asio::awaitable<std::pair<nfs::NfsResult<std::uint64_t>, std::string>> {
            auto repo = co_await session.lookup(session.root(), "repo");
            auto size = co_await client->walk_dir_size(session, (*repo)->handle, "repo");
            auto tree = co_await client->walk_repo_tree(session, (*repo)->handle);
            co_return std::make_pair(size, tree ? std::string() : tree.error());
        });
    ASSERT_TRUE(outcome.first.has_value()) << outcome.first.error();
    // The leaf lies 19 levels below the repository: left out of the size.
    EXPECT_EQ(*outcome.first, 10U);
    EXPECT_EQ(outcome.second, "nfs origin: repo tree too deep");
}

TEST_F(NfsWalk, ListingsPageThroughLargeDirectoriesWithCookies) {
    // Long names make the listing far larger than one 512 KiB reply.
    const std::string padding(200, 'n');
    // Each name has 205 bytes (200 of padding, a dash, four digits), so the names alone come to
    // 615,000 bytes against the 524,288 of one reply.
    for (int index = 0; index < 3000; ++index) write(fmt::format("big/{}-{:04}", padding, index), "");
    auto count = on_session<nfs::NfsResult<std::size_t>>(
        [&](nfs::NfsSession& session) -> asio::awaitable<nfs::NfsResult<std::size_t>> {
            auto big = co_await session.lookup(session.root(), "big");
            auto entries = co_await session.read_dir_all((*big)->handle);
            if (!entries) co_return std::unexpected(entries.error());
            // Distinct names are counted, so an entry lost between two pages lowers the total, and
            // one listed twice cannot make up for it.
            std::set<std::string> names;
            for (const auto& entry : *entries) {
                EXPECT_TRUE(entry.handle && entry.attributes && entry.attributes->is(nfs::NfsEntryKind::regular));
                names.insert(entry.name);
            }
            co_return names.size();
        });
    ASSERT_TRUE(count.has_value()) << count.error();
    EXPECT_EQ(*count, 3000U);
}

}  // namespace walk_test
