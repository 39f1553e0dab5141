// Stagings from and seeds into a real NFSv3 server (nfs-ganesha) while the
// origin's owner, or another local user, reshapes what the worker reads and
// writes: nothing leaves the cache, nothing of theirs is published or
// written through.
#include "nfs_staging_fixture.hpp"

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tamber_worker::cache_wiring_tests {
namespace {

using foreign_staging::HostFolder;

// Runs `steps` in order on one session of the origin's repository folder
// `repo_path` (below the test's folder): each gets the session and the
// repository's handle.
using OriginStep = std::function<boost::asio::awaitable<nfs::NfsResult<void>>(nfs::NfsSession&,
                                                                             const nfs::NfsFileHandle&)>;

// Three stagings of one revision while the origin's owner reshapes the
// repository between them; the first two fail after writing (the publish is
// refused: a repository the worker does not own stands in the way; or the
// second is interrupted while reading). Written by path, `d -> .` left by the
// first would carry the second's `d/d/d/e -> ../../../host` to the staging's
// top, where it leads to the host folder, and the third's `e/secret` would
// overwrite the host file. Each write goes through the folder's own
// descriptor: the host folder keeps its bytes and gains nothing.
TEST_F(StagingFromRealNfsOrigin, ThreeStagingsOfOneRevisionNeverWriteOutsideTheCache) {
    plant_host_file();
    const HostFolder host(local / "host");
    const std::string big(3 * 1024 * 1024 + 7, 'w');
    struct Variant {
        const char* name;
        std::string repo_id;
        bool interrupt_second;
    };
    const std::vector<Variant> variants = {{"publish refused twice", "org/three-refused", false},
                                           {"second interrupted while reading", "org/three-read", true}};
    for (const Variant& variant : variants) {
        test_support::HubRepo repo(root() / "hub", cache::repo_dir_name(variant.repo_id));
        repo.add_plain_file("config.json", "{}");
        fs::create_directory_symlink(".", repo.dir() / "d");
    }
    for (const Variant& variant : variants) {
        SCOPED_TRACE(variant.name);
        const std::string repo_path = "hub/" + cache::repo_dir_name(variant.repo_id);
        const fs::path destination = cache::hub_repo_dir(primary(), variant.repo_id);
        auto reshape = [&](const std::vector<OriginStep>& steps) {
            change_origin([&](nfs::NfsSession& session) -> boost::asio::awaitable<nfs::NfsResult<void>> {
                auto repo = co_await wiring_handle_of(session, repo_path);
                if (!repo) co_return std::unexpected(repo.error());
                for (const OriginStep& step : steps) {
                    if (auto done = co_await step(session, *repo); !done) co_return done;
                }
                co_return nfs::NfsResult<void>{};
            });
        };
        std::atomic<bool> interrupt{false};
        auto fetch_once = [&](bool interrupted) {
            cache::OriginCopyRequest request{
                .repo_id = variant.repo_id,
                .repo_dir = destination,
                .origin = node::SharedOrigin{nfs_origin},
                .progress = [&interrupt, interrupted](cache::ProgressUpdate kind, std::uint64_t) {
                    if (interrupted && kind == cache::ProgressUpdate::Received) interrupt = true;
                },
                .cancelled = [&interrupt] { return interrupt.load(); },
                .policy = cache::ReplacePolicy::OwnedOnly,
                .blocking = &runtime.blocking(),
            };
            interrupt = false;
            return runtime.run(cache::fetch_whole_repo_nfs(request));
        };
        // A repository without the worker's ownership marker: publishing fails.
        test_support::write_text_file(destination / "not-ours", "x");

        const auto first = fetch_once(false);
        ASSERT_FALSE(first);
        EXPECT_NE(first.error().find("refusing to replace"), std::string::npos) << first.error();
        host.expect_untouched();

        // d becomes real folders with a link judged inside: d/d/d/e -> ../../../host.
        reshape({[&big](nfs::NfsSession& session, const nfs::NfsFileHandle& at) -> boost::asio::awaitable<nfs::NfsResult<void>> {
                     const std::string d = "d";
                     if (auto removed = co_await session.remove(at, d); !removed) co_return removed;
                     auto one = co_await session.mkdir(at, d);
                     if (!one) co_return std::unexpected(one.error());
                     auto two = co_await session.mkdir(*one, d);
                     if (!two) co_return std::unexpected(two.error());
                     auto three = co_await session.mkdir(*two, d);
                     if (!three) co_return std::unexpected(three.error());
                     const std::string e = "e";
                     const std::string up = "../../../host";
                     if (auto linked = co_await session.symlink(*three, e, up); !linked) co_return linked;
                     const std::string weights = "weights.bin";
                     const std::string& bytes = big;
                     if (auto written = co_await session.write_file(*three, weights, bytes); !written) co_return written;
                     const std::string host_name = "host";
                     auto inside = co_await session.mkdir(at, host_name);
                     if (!inside) co_return std::unexpected(inside.error());
                     co_return nfs::NfsResult<void>{};
                 }});
        const auto second = fetch_once(variant.interrupt_second);
        ASSERT_FALSE(second);
        host.expect_untouched();

        // e becomes a real folder at the top holding files named as the host's.
        reshape({[](nfs::NfsSession& session, const nfs::NfsFileHandle& at) -> boost::asio::awaitable<nfs::NfsResult<void>> {
            const std::string d = "d";
            if (auto removed = co_await session.remove_tree(at, d); !removed) co_return removed;
            const std::string e = "e";
            auto folder = co_await session.mkdir(at, e);
            if (!folder) co_return std::unexpected(folder.error());
            const std::string secret = "secret";
            const std::string fresh = "fresh";
            const std::string text = "written by the origin's owner, longer than the host file";
            if (auto written = co_await session.write_file(*folder, secret, text); !written) co_return written;
            co_return co_await session.write_file(*folder, fresh, text);
        }});
        fs::remove_all(destination);
        const auto third = fetch_once(false);
        SCOPED_TRACE(third ? std::string("third published") : "third refused: " + third.error());
        if (third) {
            EXPECT_EQ(testing::read_text(destination / "e" / "secret"),
                      "written by the origin's owner, longer than the host file");
        }
        host.expect_untouched();
        EXPECT_EQ(testing::read_text(host_file()), kHostSecret);
        expect_nothing_from_outside();
    }
}

// Another user's folder under the NFS staging name (identity of the
// revision, `blobs` a link to a host folder), planted before the copy or
// exchanged for the worker's during it, under a hub folder 0777 or 1777: the
// blobs land in the cache, never in the host folder, and theirs is never
// published.
// The other writer of a file of the origin: rewrites 4 KiB at its start in
// place, through the server on a session of its own, each time it is asked,
// and answers once the server has. Asked from a reader's progress report (a
// piece read and kept), so the reader's next READ comes after a rewrite,
// however the machine is loaded: a rewriter left to race the reader may be
// held up for a whole read, which then rightly sees one version of the file.
class InPlaceRewriter {
public:
    InPlaceRewriter(const nfs::NfsOrigin& origin, std::vector<std::string> path)
        : thread_([this, origin, path = std::move(path)] { run(origin, path); }) {}
    ~InPlaceRewriter() {
        stop_.store(true);
        thread_.join();
    }
    InPlaceRewriter(const InPlaceRewriter&) = delete;
    InPlaceRewriter& operator=(const InPlaceRewriter&) = delete;

    // Rewrites the file once and waits for the server's answer; false when
    // the write failed or took more than 10 s.
    bool rewrite() {
        const int ticket = asked_.fetch_add(1) + 1;
        return test_support::comes_within(std::chrono::seconds(10), [&] { return done_.load() >= ticket || failed_.load(); }) &&
               !failed_.load();
    }
    [[nodiscard]] int writes() const { return done_.load(); }

private:
    // Between two writes, so that the file's times (kept in ticks of a few
    // milliseconds) tell every rewrite from the one before.
    static constexpr std::chrono::milliseconds kApart{20};

    void run(const nfs::NfsOrigin& origin, const std::vector<std::string>& path) {
        testing::run_to_end([&]() -> boost::asio::awaitable<void> {
            const std::shared_ptr<nfs::NfsOriginClient> client = nfs::origin_client();
            auto opened = co_await client->open(origin);
            if (!opened) {
                failed_.store(true);
                co_return;
            }
            nfs::NfsSession& session = **opened;
            nfs::NfsFileHandle handle = session.root();
            for (const std::string& part : path) {
                auto found = co_await session.lookup(handle, part);
                if (!found || !*found) {
                    failed_.store(true);
                    break;
                }
                handle = (*found)->handle;
            }
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
            for (int round = 0; !stop_.load() && !failed_.load();) {
                if (done_.load() >= asked_.load()) {
                    timer.expires_after(std::chrono::milliseconds(1));
                    co_await timer.async_wait(boost::asio::use_awaitable);
                    continue;
                }
                timer.expires_after(kApart);
                co_await timer.async_wait(boost::asio::use_awaitable);
                const std::string block(4096, round++ % 2 == 0 ? 'b' : 'c');
                if (co_await session.write_at(handle, 0, block)) {
                    done_.fetch_add(1);
                } else {
                    failed_.store(true);
                }
            }
            co_await session.close();
        }());
    }

    std::atomic<bool> stop_{false};
    std::atomic<bool> failed_{false};
    std::atomic<int> asked_{0};
    std::atomic<int> done_{0};
    std::thread thread_;
};

// Another writer rewrites a file in place through the server while it is
// read (no change of length). Every READ reply's attributes are held against
// the first reply's: the file is read once more, a second change fails the
// copy by name, and nothing torn is kept or published, by the whole-repository
// fetch (the sequential and the striped reader) and by the per-file read.
TEST_F(StagingFromRealNfsOrigin, AFileRewrittenInPlaceWhileItIsReadIsRefused) {
    struct Case {
        const char* name;
        std::uint64_t size;
    };
    // The striped reader reads up to 32 MiB ahead of what it has written:
    // its file is larger, so that READs follow the first piece kept.
    for (const Case& one : {Case{"sequential", 6ull << 20}, Case{"striped", 40ull << 20}}) {
        SCOPED_TRACE(one.name);
        const std::string repo_id = fmt::format("org/rewritten-{}", one.name);
        test_support::HubRepo repo(root() / "hub", cache::repo_dir_name(repo_id));
        repo.add_plain_file("model.bin", std::string(one.size, 'a'));

        InPlaceRewriter rewriter(nfs_origin, {"hub", cache::repo_dir_name(repo_id), "snapshots",
                                              std::string(test_support::kRevisionA), "model.bin"});
        ASSERT_TRUE(rewriter.rewrite());
        // Each piece read and kept is followed by a rewrite before the next READ.
        std::atomic<int> unanswered{0};
        auto rewrite_after = [&rewriter, &unanswered](cache::ProgressUpdate kind, std::uint64_t) {
            if (kind == cache::ProgressUpdate::Received && !rewriter.rewrite()) unanswered.fetch_add(1);
        };

        cache::OriginCopyRequest request{
            .repo_id = repo_id,
            .repo_dir = cache::hub_repo_dir(primary(), repo_id),
            .origin = node::SharedOrigin{nfs_origin},
            .progress = rewrite_after,
            .policy = cache::ReplacePolicy::OwnedOnly,
            .blocking = &runtime.blocking(),
        };
        const int writes_before = rewriter.writes();
        const auto fetched = runtime.run(cache::fetch_whole_repo_nfs(request));
        ASSERT_FALSE(fetched) << "the other writer wrote " << rewriter.writes() - writes_before << " times meanwhile";
        EXPECT_NE(fetched.error().find(fmt::format("copy failed: snapshots/{}/model.bin changed while it was copied",
                                                   test_support::kRevisionA)),
                  std::string::npos)
            << fetched.error();
        EXPECT_FALSE(fs::exists(cache::hub_repo_dir(primary(), repo_id)));

        transfer::FetchContext context;
        context.hf_repo = repo_id;
        context.origin = node::SharedOrigin{nfs_origin};
        context.origin_revision = std::string(test_support::kRevisionA);
        context.blocking = &runtime.blocking();
        const protocol::ModelSourcePlanFile file{"model.bin", one.size, {}, {}};
        const fs::path partial = local / "partial" / one.name;
        fs::create_directories(partial.parent_path());
        const int partial_folder = ::open(partial.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(partial_folder, 0);
        auto held = util::hold_folder(partial_folder);
        ::close(partial_folder);
        ASSERT_TRUE(held);
        const util::FileAt destination{*held, one.name, partial.string()};
        const auto read = runtime.run(transfer::read_origin_file(context, file, destination, rewrite_after));
        ASSERT_FALSE(read);
        EXPECT_NE(read.error().display().find("copy failed: model.bin changed while it was copied"), std::string::npos)
            << read.error().display();
        EXPECT_FALSE(fs::exists(partial)) << "nothing torn is kept";
        EXPECT_EQ(unanswered.load(), 0) << "the other writer's server did not answer every rewrite";
    }
}

// An export that squashes root gives everything the worker makes there to
// uid 65534, who may be anyone: a seed there publishes the local copy, is
// never resumed (no record of its staging is kept) and leaves no staging
// behind; where it cannot, the refusal says the origin squashes root.
TEST_F(StagingFromRealNfsOrigin, ASeedIntoAnExportThatSquashesRootPublishesTheLocalCopy) {
    const fs::path origin_root = server->squash_export_dir() / name;
    // Writable by the user root is squashed to, as such an origin must be.
    fs::create_directories(origin_root / "hub");
    fs::permissions(origin_root, fs::perms::all);
    fs::permissions(origin_root / "hub", fs::perms::all);
    const nfs::NfsOrigin squashed = server->squash_origin(name);
    json::Value document{
        {"image", "tamber/worker:test"},
        {"dataRoot", local.path().string()},
        {"cacheDisks", json::Value::array({json::Value{{"hostPath", primary().string()}}})},
        {"sharedOrigin", json::Value{{"kind", "nfs"},
                                     {"host", squashed.host},
                                     {"export", squashed.export_path},
                                     {"subpath", name},
                                     {"nfsPort", *squashed.nfs_port},
                                     {"mountPort", *squashed.mount_port}}},
    };
    test_support::write_text_file(local / "manifest-squash.json", json::dump(document));
    test_support::HubRepo model(primary() / "hub", "models--org--squashed");
    model.add_linked_file("config.json", "{\"a\":1}");
    model.add_linked_file("weights/model.safetensors", std::string(300000, 'w'));

    router::ModuleContext base = *test_support::make_context(runtime, channel.sender, inventory);
    base.manifest_path = local / "manifest-squash.json";
    const auto seeded = runtime.run(transfer::seed_model_to_origin(base, json::Value{{"hfRepo", "org/squashed"}}));
    if (!seeded) {
        EXPECT_NE(seeded.error().display().find("squashes root"), std::string::npos) << seeded.error().display();
        return;
    }
    EXPECT_EQ((*seeded)["seeded"], true) << json::dump(*seeded);
    const fs::path published = origin_root / "hub" / "models--org--squashed";
    for (const auto& [path, content] : model.files()) {
        EXPECT_EQ(testing::read_text(published / "snapshots" / model.revision() / path), content) << path;
    }
    EXPECT_TRUE(fs::exists(origin_root / "hub" / "models--org--squashed.tmbr.lock"));
    EXPECT_FALSE(fs::exists(local / "seed-staging-models--org--squashed.json")) << "never resumed";
    for (const auto& entry : fs::directory_iterator(origin_root / "hub")) {
        EXPECT_EQ(entry.path().filename().string().find(".staging-tmp"), std::string::npos) << entry.path();
    }
}

// Seeding into a hub another user (uid 65534) can write: staging folders of
// theirs with blobs of the same lengths as the local ones (under the old
// staging name, and under a name the worker's record gives with another
// handle), and an incomplete copy of the revision whose short file is a hard
// link to a host file in a folder of theirs. The seed publishes the local
// copy, continues none of theirs, and writes nothing into theirs.
TEST_F(StagingFromRealNfsOrigin, ASeedNeverContinuesOrWritesIntoAnotherUsersFolders) {
    const fs::path hub = root() / "hub";
    fs::permissions(hub, fs::perms::all);
    const std::string dir_name = "models--org--seeded";
    test_support::HubRepo model(primary() / "hub", dir_name);
    model.add_linked_file("config.json", "{\"a\":1}");
    model.add_linked_file("weights/model.safetensors", std::string(300000, 'w'));

    const std::vector<std::string> theirs = {dir_name + ".staging-tmp-" + model.revision(),
                                             dir_name + ".staging-tmp-seed-0000000000000000"};
    for (const std::string& staging : theirs) {
        test_support::HubRepo foreign(hub, staging);
        for (const auto& [path, content] : model.files()) foreign.add_linked_file(path, std::string(content.size(), 'F'));
        foreign_staging::give_to(hub / staging, foreign_staging::kOtherUser);
    }
    struct stat status {};
    ASSERT_EQ(::stat((hub / theirs[1]).c_str(), &status), 0);
    test_support::write_text_file(local / ("seed-staging-" + dir_name + ".json"),
                                  json::dump(json::Value{{"origin", nfs::origin_label(nfs_origin)},
                                                         {"repo", dir_name},
                                                         {"revision", model.revision()},
                                                         {"name", theirs[1]},
                                                         {"inode", status.st_ino},
                                                         {"handle", "00"}}));
    // The incomplete copy: its weights a hard link to a host file, in a folder of theirs.
    test_support::HubRepo partial(hub, dir_name);
    partial.add_linked_file("config.json", "{\"a\":1}");
    plant_host_file();
    const fs::path linked = partial.snapshot() / "weights" / "model.safetensors";
    fs::create_directories(linked.parent_path());
    fs::create_hard_link(host_file(), linked);
    foreign_staging::give_to(linked.parent_path(), foreign_staging::kOtherUser);
    ASSERT_EQ(::chown(host_file().c_str(), 0, 0), 0);

    router::ModuleContext base = *test_support::make_context(runtime, channel.sender, inventory);
    base.manifest_path = local / "manifest.json";
    const auto seeded = runtime.run(transfer::seed_model_to_origin(base, json::Value{{"hfRepo", "org/seeded"}}));
    ASSERT_TRUE(seeded) << seeded.error().display();
    EXPECT_EQ((*seeded)["seeded"], true);
    for (const auto& [path, content] : model.files()) {
        EXPECT_EQ(testing::read_text(hub / dir_name / "snapshots" / model.revision() / path), content) << path;
    }
    EXPECT_TRUE(fs::exists(hub / (dir_name + ".tmbr.lock")));
    EXPECT_EQ(testing::read_text(host_file()), kHostSecret) << "the host file behind the hard link is untouched";
    for (const std::string& staging : theirs) {
        for (const auto& [path, content] : model.files()) {
            EXPECT_EQ(testing::read_text(hub / staging / "snapshots" / model.revision() / path),
                      std::string(content.size(), 'F'))
                << staging << "/" << path;
        }
    }
}

// Another user who can write the (sticky) hub plants a staging folder
// of theirs under the name earlier releases staged under, links to a host
// folder inside; or, while the fetch runs, puts their folder under the
// repository's name and a link to the host folder under the old staging
// name, once or again and again (exchanging their folder with whatever lies
// under the repository's name). The fetch stages only in the root's private
// area: nothing of theirs is continued, written through, published or
// removed (a link never followed), and no host file changes.
TEST_F(StagingFromRealNfsOrigin, AnotherUsersStagingFolderIsNeverWrittenThrough) {
    plant_host_file();
    const HostFolder host(local / "host");
    const std::string revision(test_support::kRevisionA);
    const std::string weights(2 * 1024 * 1024 + 3, 'n');
    // The raced ones last: what they leave in the hub is theirs.
    const std::vector<std::string> repo_ids = {"org/planted-0777",   "org/planted-1777", "org/exchanged-0777",
                                               "org/exchanged-1777", "org/raced-0777",   "org/raced-1777"};
    for (const std::string& repo_id : repo_ids) {
        test_support::HubRepo repo(root() / "hub", cache::repo_dir_name(repo_id));
        repo.add_linked_file("model.safetensors", weights);
        repo.add_plain_file("config.json", "{}");
    }
    for (const std::string& repo_id : repo_ids) {
        SCOPED_TRACE(repo_id);
        const bool raced = repo_id.starts_with("org/raced");
        const bool exchanged = raced || repo_id.starts_with("org/exchanged");
        const fs::path hub = cache::hub_dir(primary());
        fs::create_directories(hub);
        // Sticky in every case: a hub others may write without the bit is
        // passed over as a cache that cannot serve.
        fs::permissions(hub, fs::perms::all | fs::perms::sticky_bit);
        // The other user must reach the hub.
        for (const fs::path& above : {fs::path(local.path()), primary()}) {
            fs::permissions(above, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        }
        const fs::path destination = cache::hub_repo_dir(primary(), repo_id);
        const fs::path old_staging = cache::path_with_suffix(destination, cache::kStagingSuffix);
        const fs::path theirs = exchanged ? hub / ("theirs-" + cache::repo_dir_name(repo_id)) : old_staging;
        test_support::write_text_file(theirs / cache::kStagingIdentityName, revision);
        fs::create_directory_symlink(host.dir, theirs / "blobs");
        foreign_staging::give_to(theirs, foreign_staging::kOtherUser);

        const auto planted = foreign_staging::contents_of(theirs);
        const auto take_names = [&] {
            (void)::symlink(host.dir.c_str(), old_staging.c_str());
            if (foreign_staging::exchange(theirs, destination) != 0) (void)::rename(theirs.c_str(), destination.c_str());
        };
        foreign_staging::OtherUserRacer racer;
        std::atomic<bool> swapped{false};
        cache::OriginCopyRequest request{
            .repo_id = repo_id,
            .repo_dir = destination,
            .origin = node::SharedOrigin{nfs_origin},
            .progress = [&](cache::ProgressUpdate kind, std::uint64_t) {
                if (!exchanged || kind != cache::ProgressUpdate::Received || swapped.exchange(true)) return;
                if (raced) {
                    racer.start([&] {
                        take_names();
                        // And back, so the name is free at times.
                        if (foreign_staging::exchange(destination, theirs) != 0) {
                            (void)::rename(destination.c_str(), theirs.c_str());
                        }
                    });
                    return;
                }
                EXPECT_TRUE(foreign_staging::as_other_user([&] {
                    return ::rename(theirs.c_str(), destination.c_str()) == 0 &&
                           ::symlink(host.dir.c_str(), old_staging.c_str()) == 0;
                }));
            },
            .policy = cache::ReplacePolicy::OwnedOnly,
            .blocking = &runtime.blocking(),
        };
        const auto fetched = runtime.run(cache::fetch_whole_repo_nfs(request));
        racer.stop();
        host.expect_untouched();
        if (raced) {
            // A folder under either name is wholly theirs as they made it or
            // wholly the worker's copy; a fetch that reports success published ours.
            EXPECT_TRUE(swapped.load());
            bool ours_found = false;
            for (const fs::path& at : {destination, theirs}) {
                if (!fs::exists(fs::symlink_status(at))) continue;
                ASSERT_TRUE(fs::is_directory(fs::symlink_status(at))) << at;
                bool own = true;
                bool foreign = true;
                for (const auto& entry : fs::recursive_directory_iterator(at)) {
                    struct stat status {};
                    ASSERT_EQ(::lstat(entry.path().c_str(), &status), 0);
                    own = own && status.st_uid == ::geteuid();
                    foreign = foreign && status.st_uid == foreign_staging::kOtherUser;
                }
                own = own && testing::read_text(at / "blobs" / test_support::sha256_hex(weights)) == weights;
                foreign = foreign && foreign_staging::contents_of(at) == planted;
                ours_found = ours_found || own;
                EXPECT_TRUE(own || foreign) << at << " mixes the worker's files and theirs";
            }
            if (fetched) EXPECT_TRUE(ours_found) << "a fetch reported published lies under neither name";
            continue;
        }
        if (exchanged) {
            EXPECT_TRUE(swapped.load());
            ASSERT_FALSE(fetched);
            EXPECT_NE(fetched.error().find("refusing to replace " + destination.string()), std::string::npos)
                << fetched.error();
            // Theirs stays as they made it: nothing written into it, nothing of ours in its place.
            EXPECT_TRUE(fs::is_symlink(destination / "blobs"));
            EXPECT_EQ(testing::read_text(destination / cache::kStagingIdentityName), revision);
            EXPECT_EQ(foreign_staging::contents_of(destination).size(), 2u);
            // Ours waits in the private area for the next attempt.
            EXPECT_TRUE(fs::exists(test_support::area_staging(destination) / "blobs" / test_support::sha256_hex(weights)));
            fs::remove_all(destination);
            const auto again = runtime.run(cache::fetch_whole_repo_nfs(request));
            host.expect_untouched();
            ASSERT_TRUE(again) << again.error();
        } else {
            ASSERT_TRUE(fetched) << fetched.error();
        }
        // Another user's entry under the old name is left as they made it,
        // never followed; cleared here, as its owner would, before the cache is judged.
        if (struct stat left {}; ::lstat(old_staging.c_str(), &left) == 0) {
            EXPECT_EQ(left.st_uid, foreign_staging::kOtherUser) << "the worker's own entry there is removed";
            fs::remove_all(old_staging);
        }
        expect_nothing_from_outside();
        EXPECT_FALSE(fs::exists(test_support::area_staging(destination)));
        EXPECT_EQ(testing::read_text(destination / "blobs" / test_support::sha256_hex(weights)), weights);
        for (const auto& entry : fs::recursive_directory_iterator(destination)) {
            struct stat status {};
            ASSERT_EQ(::lstat(entry.path().c_str(), &status), 0);
            EXPECT_EQ(status.st_uid, ::geteuid()) << entry.path();
        }
    }
}

}  // namespace
}  // namespace tamber_worker::cache_wiring_tests
