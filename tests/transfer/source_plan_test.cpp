// Executing source plans against loopback range servers (the hub and peers),
// a mounted origin directory and real temporary caches.
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "cache/hub_layout.hpp"
#include "support/file_at_path.hpp"
#include "cache/ownership_marker.hpp"
#include "core/task.hpp"
#include "support/hub_tree.hpp"
#include "util/bandwidth_limiter.hpp"
#include "transfer/multi_source_fetch.hpp"
#include "transfer/plan_fixture.hpp"
#include "transfer/sidecar.hpp"
#include "transfer/source_plan.hpp"

namespace tamber_worker::transfer {
namespace {

namespace fs = std::filesystem;
using testing::kPlanRevision;
using testing::origin_source;
using testing::peer_source;
using testing::PlanBench;
using testing::planned_sha256;
using testing::upstream_source;

// Git hashes a header with the length before the content, so an empty file still has one fixed
// digest. The plan entries of size 0 below carry it, which means a planned empty file goes through
// the same integrity check as one with bytes.
const std::string kEmptyGitBlob = "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391";

// Builds an entry without a served file behind it, so a test can choose any path, size or digest,
// malformed ones included. The default source suits plans that are checked or refused before a
// transfer; a plan that is meant to run to its end passes its own sources.
protocol::ModelSourcePlanFile plan_entry(std::string rel_path, std::uint64_t size, protocol::ModelFileIntegrity integrity,
                                         std::vector<protocol::ModelSourceRef> sources = {upstream_source("http://x/")}) {
    return {std::move(rel_path), size, std::move(integrity), std::move(sources)};
}

// The digest is taken as given, with no check of length or alphabet: the refusal cases need to
// carry bad digests as far as check_source_plan.
protocol::ModelFileIntegrity sha_digest(std::string digest) {
    return {protocol::ModelFileIntegrity::Sha256{std::move(digest)}};
}
// The alternative chosen here decides which length is valid: 40 hex digits pass as a git blob
// digest, while the same 40 digits wrapped by sha_digest are refused.
protocol::ModelFileIntegrity blob_digest(std::string digest) {
    return {protocol::ModelFileIntegrity::GitBlobSha1{std::move(digest)}};
}

// Drops the result so that the execution fits a task without a value. The request is taken by
// value, so the coroutine owns it for as long as it is suspended. Tests that spawn it judge the
// outcome by connections, open files and what lies on disk.
boost::asio::awaitable<void> run_plan(SourcePlanRequest request) {
    (void)co_await execute_source_plan(std::move(request));
}

// Calls the check directly, with no bench, server or folder, and compares the whole text of each
// refusal. A changed wording or a changed order of the checks therefore fails here.
TEST(SourcePlanChecks, RefusalsInTheirOrder) {
    // A well-formed digest for the entries whose fault lies elsewhere, so that the digest check
    // can't be the one that refuses them.
    const std::string sha(64, 'a');
    // One plan that has to be refused. The revision is optional because having none is a refusal
    // of its own, apart from having one in a bad form.
    struct Case {
        const char* name;
        std::optional<std::string> revision;
        std::vector<protocol::ModelSourcePlanFile> files;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no revision", std::nullopt, {}, "a per-file source plan requires an exact model revision"},
        {"no files before the revision's form", std::string(41, 'a'), {},
         "source plan contains no files"},
        {"41 hex digits", std::string(41, 'a'), {plan_entry("a", 1, sha_digest(sha))},
         "source plan revision must be a 40- or 64-character hexadecimal value"},
        {"not hex", std::string(39, 'a') + "g", {plan_entry("a", 1, sha_digest(sha))},
         "source plan revision must be a 40- or 64-character hexadecimal value"},
        {"empty component", kPlanRevision, {plan_entry("a//b", 1, sha_digest(sha))},
         "invalid source plan file path: expected a canonical relative path"},
        {"parent component", kPlanRevision, {plan_entry("../x", 1, sha_digest(sha))},
         "invalid source plan file path: expected a canonical relative path"},
        {"repeated file", kPlanRevision,
         {plan_entry("a", 1, sha_digest(sha)), plan_entry("b", 1, sha_digest(sha)), plan_entry("a", 2, sha_digest(sha))},
         "source plan repeats file a"},
        {"no sources", kPlanRevision, {plan_entry("a", 1, sha_digest(sha), {})}, "source plan file a has no sources"},
        {"short sha256", kPlanRevision, {plan_entry("a", 1, sha_digest(std::string(40, 'a')))},
         "source plan file a has an invalid sha256 digest"},
        {"git blob not hex", kPlanRevision, {plan_entry("a", 1, blob_digest(std::string(39, 'a') + "z"))},
         "source plan file a has an invalid git-blob-sha1 digest"},
        // The HTTP client would take each text only up to the NUL.
        {"NUL in an upstream url", kPlanRevision,
         {plan_entry("a", 1, sha_digest(sha), {upstream_source("http://x/"), upstream_source(std::string("http://x/a\0b", 12))})},
         "source plan file a: url must not contain a NUL byte"},
        {"NUL in a peer address", kPlanRevision,
         {plan_entry("a", 1, sha_digest(sha), {peer_source(std::string("http://127.0.0.1\0.evil:1", 24), "g", "p")})},
         "source plan file a: baseUrl must not contain a NUL byte"},
        {"NUL in a grant", kPlanRevision,
         {plan_entry("a", 1, sha_digest(sha), {peer_source("http://127.0.0.1:1", std::string("g\0h", 3), "p")})},
         "source plan file a: grant must not contain a NUL byte"},
    };
    for (const Case& sample : cases) {
        SCOPED_TRACE(sample.name);
        auto checked = check_source_plan({sample.files}, sample.revision);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().kind, FetchError::Kind::Invalid);
        EXPECT_EQ(checked.error().display(), sample.error);
        // An invalid plan has no failure category, in contrast to a plan whose sources were tried
        // and failed, for which a category is expected further down.
        EXPECT_FALSE(plan_failure_category(checked.error()));
    }
    // Upper-case digests and a 64-digit revision are fine.
    EXPECT_TRUE(check_source_plan({{plan_entry("a", 1, sha_digest(std::string(64, 'F'))),
                                    plan_entry("d/b", 1, blob_digest(std::string(40, 'E')))}},
                                  std::string(64, 'C')));
}

// Sends a bad path through the full execution instead of the check alone, to show that the refusal
// comes before the first change on disk.
TEST(SourcePlanChecks, AnInvalidPlanTouchesNothing) {
    PlanBench bench;
    auto request = bench.request({{plan_entry("../escape", 1, sha_digest(std::string(64, 'a')))}});
    auto result = bench.execute(std::move(request));
    ASSERT_FALSE(result);
    // plan_failure puts the model's name and the kind of plan in front of the bare refusal text;
    // the check itself knows nothing of the repository.
    EXPECT_EQ(plan_failure(testing::kPlanRepo, result.error()).display(),
              "Model \"org/model\" immutable source plan failed: invalid source plan file path: expected a canonical "
              "relative path");
    // Neither the staging area nor the repository folder exists afterwards, so the path was judged
    // before either was created. Were the order turned round, an escaping path could already have
    // been joined to a real folder.
    EXPECT_FALSE(fs::exists(bench.hub() / ".staging-tmp"));
    EXPECT_FALSE(fs::exists(bench.repo()));
}

// Pins where added sources are placed: ahead of the first upstream but behind the origin and peers
// that the plan lists before it, with the order inside both lists kept.
TEST(SourcePlanSources, ExtraSourcesGoBeforeTheFirstUpstream) {
    const auto origin = origin_source();
    const auto peer = peer_source("http://peer/", "g");
    const auto up1 = upstream_source("http://up1/");
    const auto up2 = upstream_source("http://up2/");
    const auto extra1 = upstream_source("http://extra1/");
    const auto extra2 = peer_source("http://extra2/", "h");
    // Reduces each source to its address so that a failed comparison prints readable lists. An
    // origin has no address of its own and is shown by a fixed word.
    const auto names = [](const std::vector<protocol::ModelSourceRef>& sources) {
        std::vector<std::string> listed;
        for (const auto& source : sources) {
            if (const auto* up = std::get_if<protocol::ModelSourceRef::Upstream>(&source.place)) {
                listed.push_back(up->url);
            } else if (const auto* p = std::get_if<protocol::ModelSourceRef::Peer>(&source.place)) {
                listed.push_back(p->base_url);
            } else {
                listed.push_back("origin");
            }
        }
        return listed;
    };
    EXPECT_EQ(names(sources_with_extras({origin, peer, up1, up2}, {extra1, extra2})),
              (std::vector<std::string>{"origin", "http://peer/", "http://extra1/", "http://extra2/", "http://up1/",
                                        "http://up2/"}));
    // With no upstream to go before, the extras go to the end of the list. This is what later lets
    // a plan that names just an origin be completed by an added source.
    EXPECT_EQ(names(sources_with_extras({origin, peer}, {extra1})),
              (std::vector<std::string>{"origin", "http://peer/", "http://extra1/"}));
    EXPECT_EQ(names(sources_with_extras({up1}, {})), (std::vector<std::string>{"http://up1/"}));
}

// The plain successful run: four files from four servers, then a look at each trace it leaves,
// from the published files, the ref and the ownership marker to the requests the server saw and
// the last activity record.
TEST(SourcePlanExecution, UpstreamFilesLandInTheSnapshot) {
    PlanBench bench;
    auto& config = bench.serve("config.json", 3000, 1);
    // 5242891 bytes, 11 more than 5 MiB, so that the file doesn't end on a round boundary and its
    // last piece is a short one.
    auto& weights = bench.serve("weights.bin", (5u << 20) + 11, 2);
    // Served under a plain name but planned as sub/dir/tokenizer.json: the path in the plan
    // decides where the file is published, and the folders on the way have to be created.
    auto& nested = bench.serve("tokenizer.json", 70000, 3);
    auto& empty = bench.serve("empty", 0);
    protocol::ModelSourcePlan plan{{
        planned_sha256("config.json", config, {upstream_source(config.server->url("/org/model/config.json"))}),
        planned_sha256("weights.bin", weights, {upstream_source(weights.server->url())}),
        planned_sha256("sub/dir/tokenizer.json", nested, {upstream_source(nested.server->url())}),
        // A planned empty file: nothing to download, yet it must exist and be checked.
        plan_entry("empty.txt", 0, blob_digest(kEmptyGitBlob), {upstream_source(empty.server->url())}),
    }};
    auto request = bench.request(plan);
    request.hf_token = "hf_secret";
    request.operation_id = "op-9";
    auto result = bench.execute(std::move(request));
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(*result, "upstream");

    // symlink_status does not follow links, so a link to a file would fail the first check. The
    // snapshot has to hold the files themselves.
    for (const auto& [name, served] : std::vector<std::pair<std::string, testing::ServedFile*>>{
             {"config.json", &config}, {"weights.bin", &weights}, {"sub/dir/tokenizer.json", &nested}}) {
        const fs::path published = bench.snapshot() / name;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(published))) << name;
        EXPECT_EQ(testing::sha256_of_file(published), served->sha256()) << name;
    }
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(bench.snapshot() / "empty.txt")));
    EXPECT_EQ(fs::file_size(bench.snapshot() / "empty.txt"), 0u);
    // The ref holds the bare revision. The failing runs below look for the absence of the refs
    // folder as their sign that nothing was declared complete.
    EXPECT_EQ(testing::plan_read_file(bench.repo() / "refs" / "main"), kPlanRevision);
    const std::string marker = testing::plan_read_file(cache::ownership_marker_path(bench.repo()));
    EXPECT_NE(marker.find(R"("source":"upstream")"), std::string::npos) << marker;
    // No staging folder is left behind.
    EXPECT_FALSE(bench.staging_left());

    // The bearer token goes with each request for the file, not just the first, and the path of
    // the source's url reaches the server unchanged.
    for (const auto& recorded : config.server->requests()) {
        EXPECT_EQ(recorded.authorization, "Bearer hf_secret");
        EXPECT_EQ(recorded.target, "/org/model/config.json");
        EXPECT_EQ(recorded.user_agent, "tamber-worker");
    }
    // The last record covers the whole plan: the empty file counts among the 4 files but adds
    // nothing to the bytes, which come to 3000 + 5242891 + 70000 = 5315891.
    const auto records = bench.activities();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back()["detail"], "4/4 files transferred");
    EXPECT_EQ(records.back()["totalBytes"], config.size() + weights.size() + nested.size());
    EXPECT_EQ(records.back()["transferredBytes"], records.back()["totalBytes"]);
}

// Five files are planned and none can finish, so a place once taken stays taken. The number of
// connections then shows how many files the execution is willing to run at once.
TEST(SourcePlanExecution, AtMostThreeFilesInFlight) {
    PlanBench bench;
    protocol::ModelSourcePlan plan;
    std::vector<testing::ServedFile*> served;
    for (int i = 0; i < 5; ++i) {
        auto& file = bench.serve("stalled-" + std::to_string(i), 1000, static_cast<std::uint64_t>(i) + 1);
        testing::RangeServerFaults faults;
        // The server gives no body bytes and keeps the connection waiting. A transfer that ended
        // or failed would free its place for the fourth file and spoil the count.
        faults.cut_after = 0;
        faults.stall = true;
        file.server->set_faults(faults);
        served.push_back(&file);
        plan.files.push_back(planned_sha256("f" + std::to_string(i), file, {upstream_source(file.server->url())}));
    }
    // Counts connections over the five servers. Each file has a server of its own, so a connection
    // also tells which file was started.
    const auto connected = [&served] {
        std::size_t total = 0;
        for (const auto* file : served) total += file->server->accepted_connections();
        return total;
    };
    core::TaskHandle task = core::spawn_task(bench.runtime().executor(), "plan under test", run_plan(bench.request(plan)));
    test_support::wait_until([&] { return connected() >= 3; });
    // Reaching three proves nothing about the limit by itself. The pause gives a fourth connection
    // time to appear before the count is taken as final.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(connected(), 3u);
    // The fourth file in plan order has not been contacted, so places are given out from the front
    // of the plan.
    EXPECT_EQ(served[3]->server->accepted_connections(), 0u);
    // The stalled transfers would not end by themselves. The abort is followed by a wait on the
    // runtime, so that the coroutine has ended before the bench and the servers it talks to are
    // destroyed.
    task.abort();
    bench.runtime().run(task.wait());
}

// Each of the three files takes another way: o-1.bin comes from the origin at once, p-1.bin falls
// from a corrupt peer to the hub, and x.bin is not in the origin and needs the added source. One
// result then has to sum up a run with several kinds of source.
TEST(SourcePlanExecution, OriginPeerAndUpstreamEachInTurn) {
    PlanBench bench;
    // A mounted origin in the hub layout: snapshot entries link into blobs.
    const fs::path origin_root = bench.root() / "origin";
    // The origin is given as its root folder; the execution finds the file below it under hub, the
    // repository's folder name, snapshots and the revision.
    const fs::path origin_repo = origin_root / "hub" / "models--org--model";
    auto& from_origin = bench.serve("origin.bin", 200000, 11);
    fs::create_directories(origin_repo / "blobs");
    fs::create_directories(origin_repo / "snapshots" / kPlanRevision);
    fs::copy_file(from_origin.content, origin_repo / "blobs" / "abc");
    fs::create_symlink("../../blobs/abc", origin_repo / "snapshots" / kPlanRevision / "o-1.bin");

    // This server and good_upstream are created with the same size and the same last argument, 12,
    // as they must hold the same content: the plan takes its digest from this one, and the hub's
    // copy has to match it. The fault changes what is sent at offset 1234, not the expected
    // digest.
    auto& corrupt_peer = bench.serve("peer.bin", 300000, 12);
    testing::RangeServerFaults corrupt;
    corrupt.corrupt_offset = 1234;
    corrupt_peer.server->set_faults(corrupt);
    auto& good_upstream = bench.serve("upstream.bin", 300000, 12);
    auto& extra_upstream = bench.serve("extra.bin", 4000, 13);
    // Stands behind the origin in the list for o-1.bin and answers 404. Had the origin copy not
    // worked, the plan would fail here instead of hiding it behind a good download.
    auto& unused = bench.serve("unused.bin", 10, 14);
    testing::RangeServerFaults gone;
    gone.status = 404;
    unused.server->set_faults(gone);

    protocol::ModelSourcePlan plan{{
        planned_sha256("o-1.bin", from_origin, {origin_source(), upstream_source(unused.server->url())}),
        planned_sha256("p-1.bin", corrupt_peer,
                       {peer_source(corrupt_peer.server->url("/models/"), "grant-p"),
                        upstream_source(good_upstream.server->url())}),
        // Only the origin, which lacks it; the operation's added source saves it.
        planned_sha256("x.bin", extra_upstream, {origin_source()}),
    }};
    auto request = bench.request(plan);
    request.origin = node::SharedOrigin{node::SharedOrigin::Path{origin_root.string()}};
    request.origin_revision = kPlanRevision;
    // The added sources are held through a shared pointer in the request and belong to the whole
    // operation, not to one file of the plan.
    request.extra_sources = std::make_shared<FetchContext::ExtraSources>();
    request.extra_sources->sources.push_back(upstream_source(extra_upstream.server->url()));
    auto result = bench.execute(std::move(request));
    ASSERT_TRUE(result) << result.error().display();
    // 304000 bytes from the hub (one added source among them) beat 200000 from the origin.
    EXPECT_EQ(*result, "upstream");

    EXPECT_EQ(testing::sha256_of_file(bench.snapshot() / "o-1.bin"), from_origin.sha256());
    // The origin's entry is a link into its blobs, yet the published one is a regular file: the
    // content was copied, so the snapshot does not depend on the mount.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(bench.snapshot() / "o-1.bin")));
    EXPECT_EQ(testing::sha256_of_file(bench.snapshot() / "p-1.bin"), good_upstream.sha256());
    EXPECT_EQ(testing::sha256_of_file(bench.snapshot() / "x.bin"), extra_upstream.sha256());

    // The peer got the grant and the encoded path; the hub started the file
    // again from its first byte after the peer's copy failed its check.
    const auto peer_requests = corrupt_peer.server->requests();
    // The grant travels as a bearer token, and the file's name is joined to the peer's base path
    // with "-" and "." percent-encoded as %2D and %2E.
    ASSERT_FALSE(peer_requests.empty());
    EXPECT_EQ(peer_requests[0].target, "/models/p%2D1%2Ebin");
    EXPECT_EQ(peer_requests[0].authorization, "Bearer grant-p");
    const auto hub_requests = good_upstream.server->requests();
    ASSERT_FALSE(hub_requests.empty());
    // No range, or one from byte 0, are both a fresh start. A range with a later start would mean
    // that bytes from the peer's failed copy were kept and joined to the hub's.
    EXPECT_TRUE(!hub_requests[0].range || hub_requests[0].range->starts_with("bytes=0-"));
    // The request set no hub token, and the grant meant for the peer must not be passed on to the
    // hub.
    EXPECT_FALSE(hub_requests[0].authorization);
}

// Makes the three kinds of source fail in three ways: no origin is set in the request, the peer
// answers 404 and the hub 403. The error has to name them in the order they were tried, each with
// its own reason.
TEST(SourcePlanExecution, EveryAttemptIsListedWhenAllSourcesFail) {
    PlanBench bench;
    auto& missing_peer = bench.serve("peer.bin", 1000, 21);
    testing::RangeServerFaults not_found;
    not_found.status = 404;
    missing_peer.server->set_faults(not_found);
    auto& forbidden = bench.serve("hub.bin", 1000, 21);
    testing::RangeServerFaults refused;
    refused.status = 403;
    forbidden.server->set_faults(refused);

    protocol::ModelSourcePlan plan{{planned_sha256(
        "w.bin", missing_peer,
        {origin_source(), peer_source(missing_peer.server->url("/m"), "g"), upstream_source(forbidden.server->url())})}};
    auto result = bench.execute(bench.request(plan));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, FetchError::Kind::AllSourcesFailed);
    EXPECT_EQ(result.error().display(),
              "all assigned sources failed for w.bin (origin: shared origin is unavailable; peer: source returned "
              "HTTP 404; upstream: source returned HTTP 403)");
    // 9 for the origin, 8 for the transfers: no agreement gives 8.
    EXPECT_EQ(plan_failure(testing::kPlanRepo, result.error()).category(), 8);
    // The peer without a "source" shows as a LAN peer while it serves. The
    // records reach the test through the outbound queue's drain, which may
    // still be behind when the execution returns.
    const auto lan_peer_shown = [&bench] {
        for (const auto& record : bench.activities()) {
            for (const auto& source : record.value("sources", json::Value::array())) {
                if (source["source"] == "LAN peer") return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(test_support::comes_within(std::chrono::seconds(10), lan_peer_shown));
    // No ref may name a revision whose files could not be fetched.
    EXPECT_FALSE(fs::exists(bench.repo() / "refs"));
}

// Runs two plans for files of size 0 on one bench, the first refused and the second successful,
// which also shows that a refused copy does not stand in the way of the next execution.
TEST(SourcePlanExecution, MountedOriginCopyStopsAtThePlannedSize) {
    PlanBench bench;
    const fs::path origin_root = bench.root() / "origin";
    const fs::path snapshot = origin_root / "hub" / "models--org--model" / "snapshots" / kPlanRevision;
    fs::create_directories(snapshot);
    // A file that reports 0 bytes yet reads more, as one that grew after it was measured.
    fs::create_symlink("/proc/version", snapshot / "grown.txt");
    testing::plan_write_file(snapshot / "empty.txt", "");
    // Each call builds a new request for a single file whose one source is the origin, so a
    // failure there can't be covered by another source.
    const auto from_origin = [&](std::string rel_path) {
        auto request = bench.request({{plan_entry(std::move(rel_path), 0, blob_digest(kEmptyGitBlob), {origin_source()})}});
        request.origin = node::SharedOrigin{node::SharedOrigin::Path{origin_root.string()}};
        request.origin_revision = kPlanRevision;
        return request;
    };

    // A link that leads out of the repository is never followed, whatever it reads.
    auto result = bench.execute(from_origin("grown.txt"));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().display().find("leads out of the repository"), std::string::npos)
        << result.error().display();
    // The staged file may be absent or may have been created before the source was refused. What
    // matters is that no byte read through the link reached it.
    EXPECT_FALSE(fs::exists(bench.staging() / "grown.txt") && fs::file_size(bench.staging() / "grown.txt") > 0);

    // A planned empty file comes through the origin as an empty regular file.
    result = bench.execute(from_origin("empty.txt"));
    ASSERT_TRUE(result) << result.error().display();
    // No bytes from any kind: the tie goes to "upstream".
    EXPECT_EQ(*result, "upstream");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(bench.snapshot() / "empty.txt")));
}

// Whoever writes the origin chooses every entry of its repository: a planned
// file is read through descriptors from the repository folder, so a link
// that leads out, a folder on the way swapped for a link to a host folder or a
// FIFO is refused, never read or waited on, while a link into the
// repository's blobs is read as before.
TEST(SourcePlanExecution, MountedOriginFilesAreReadFromInsideTheRepositoryOnly) {
    // The host file and the good blob hold the same bytes, and the plan asks for exactly that size
    // and digest. Following a bad link to the host file would thus pass the integrity check and
    // publish it, so the refusals have to come from how the path is opened.
    PlanBench bench;
    const fs::path origin_root = bench.root() / "origin";
    const fs::path repo = origin_root / "hub" / "models--org--model";
    const fs::path snapshot = repo / "snapshots" / kPlanRevision;
    fs::create_directories(snapshot);
    fs::create_directories(repo / "blobs");
    // A file only root may read, of the size the plan asks for.
    const std::string secret = "only root may read this host file, never the origin's writer";
    const fs::path host = bench.root() / "host";
    testing::plan_write_file(host / "secret.bin", secret);
    fs::permissions(host / "secret.bin", fs::perms::owner_read | fs::perms::owner_write);
    testing::plan_write_file(repo / "blobs" / "good", secret);

    // lay_out puts the entry in place just before its plan runs. The cases share one bench and use
    // different paths, so entries left by earlier cases don't collide with later ones.
    struct Case {
        const char* name;
        std::string rel_path;
        std::function<void()> lay_out;
        bool read = false;
    };
    // For climbing.bin, five steps up from the revision's folder pass snapshots, the repository,
    // hub and origin and end at the bench's root, where host lies. The linked folder case has an
    // ordinary last component: there the link is in the middle of the path, which a check of the
    // final entry alone would not notice.
    const Case cases[] = {
        {"absolute link to a host file", "absolute.bin",
         [&] { fs::create_symlink(host / "secret.bin", snapshot / "absolute.bin"); }},
        {"relative link climbing out", "climbing.bin",
         [&] { fs::create_symlink("../../../../../host/secret.bin", snapshot / "climbing.bin"); }},
        {"link into blobs that climbs out again", "twice.bin",
         [&] { fs::create_symlink("../../blobs/../../../host/secret.bin", snapshot / "twice.bin"); }},
        {"folder on the way linked to a host folder", "linked/secret.bin",
         [&] { fs::create_directory_symlink(host, snapshot / "linked"); }},
        {"FIFO", "fifo.bin", [&] { ASSERT_EQ(::mkfifo((snapshot / "fifo.bin").c_str(), 0644), 0); }},
        {"link into blobs", "good.bin", [&] { fs::create_symlink("../../blobs/good", snapshot / "good.bin"); }, true},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.name);
        one.lay_out();
        auto request = bench.request({{plan_entry(one.rel_path, secret.size(), sha_digest(test_support::sha256_hex(secret)),
                                                  {origin_source()})}});
        request.origin = node::SharedOrigin{node::SharedOrigin::Path{origin_root.string()}};
        request.origin_revision = kPlanRevision;
        // Opening a FIFO for reading normally waits for a writer, and none comes here. The time
        // limit turns such a wait into a failure with a clear cause, provided the call returns at
        // all.
        const auto started = std::chrono::steady_clock::now();
        auto result = bench.execute(std::move(request));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        if (one.read) {
            ASSERT_TRUE(result) << result.error().display();
            EXPECT_EQ(testing::sha256_of_file(bench.snapshot() / one.rel_path), test_support::sha256_hex(secret));
            continue;
        }
        ASSERT_FALSE(result);
        // The text has to show that the origin's read refused the entry. A digest mismatch would
        // also fail the plan, but only after the bytes had been read.
        EXPECT_NE(result.error().display().find("origin: read origin file: "), std::string::npos)
            << result.error().display();
        // An empty staged file is accepted, since the destination may be created before the source
        // is opened; a single byte in it is not.
        if (fs::exists(bench.staging() / one.rel_path)) {
            EXPECT_EQ(fs::file_size(bench.staging() / one.rel_path), 0u) << "nothing of the host file staged";
        }
        EXPECT_FALSE(fs::exists(bench.snapshot() / one.rel_path));
    }
}

// The origin's writer exchanges a FIFO and a link to a root-only file with
// the planned file while it is read (renameat2 RENAME_EXCHANGE, as the other
// user): every read ends, none blocks, and a read that completes holds the
// planned file's bytes.
TEST(SourcePlanExecution, MountedOriginFileExchangedWhileItIsReadIsNeverFollowed) {
    // A second process keeps swapping the entry while this one runs the same plan 40 times. A
    // single attempt may fail or succeed depending on timing, so the test asserts what holds in
    // both cases: no wrong bytes are published, and the loop comes to an end.
    PlanBench bench;
    const fs::path origin_root = bench.root() / "origin";
    const fs::path repo = origin_root / "hub" / "models--org--model";
    const fs::path snapshot = repo / "snapshots" / kPlanRevision;
    fs::create_directories(snapshot);
    // Both contents are 4096 bytes long, so a mix-up can't be noticed by size; the digests have to
    // tell them apart.
    const std::string planned(4096, 'p');
    const std::string secret(4096, 's');
    const fs::path host = bench.root() / "host";
    testing::plan_write_file(host / "secret.bin", secret);
    fs::permissions(host / "secret.bin", fs::perms::owner_read | fs::perms::owner_write);
    testing::plan_write_file(snapshot / "model.bin", planned);
    ASSERT_EQ(::mkfifo((snapshot / "fifo").c_str(), 0644), 0);
    fs::create_symlink(host / "secret.bin", snapshot / "outside");
    // lchown changes the link itself and leaves the root-only file it points to alone. Giving
    // entries to another user needs root, so the test stops here when it runs without it.
    for (const auto& entry : fs::recursive_directory_iterator(origin_root)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
    }

    // The other user exchanges the planned file with the FIFO and the link,
    // over and over (the snapshot folder is opened first: the folders above
    // it are not theirs to enter).
    const int snapshot_fd = ::open(snapshot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(snapshot_fd, 0);
    // After a fork, ordinary memory is separate in each process and the child's counting would not
    // be seen here. The shared anonymous mapping is common to both, so it has to be made before
    // the fork.
    auto* exchanged = static_cast<std::atomic<int>*>(
        ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(exchanged, MAP_FAILED);
    new (exchanged) std::atomic<int>(0);
    const pid_t racer = ::fork();
    ASSERT_GE(racer, 0);
    if (racer == 0) {
        // The group is dropped first, because a process that has given up its root user id may no
        // longer change its group. If either call fails the child exits instead of racing as root.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
        for (;;) {
            for (const char* other : {"fifo", "outside"}) {
                // An exchange undoes itself when repeated: the first puts the FIFO or the link
                // under model.bin, the second brings the planned file back. Without the second,
                // the planned file would wander between the names and the reader would meet it
                // less predictably.
                for (int twice = 0; twice < 2; ++twice) {
                    // The names are resolved against the descriptor opened as root, which the
                    // child inherited, so it needs no right to enter the folders above. The
                    // exchange is a single step: model.bin exists at each moment, though what it
                    // is changes.
                    if (::syscall(SYS_renameat2, snapshot_fd, "model.bin", snapshot_fd, other, 2 /* RENAME_EXCHANGE */) == 0) {
                        exchanged->fetch_add(1);
                    }
                }
            }
        }
    }
    int completed = 0;
    for (int attempt = 0; attempt < 40; ++attempt) {
        // Drops what the previous attempt staged, so that an attempt which copies begins without a
        // leftover part.
        fs::remove_all(bench.staging());
        auto request = bench.request({{plan_entry("model.bin", planned.size(),
                                                  sha_digest(test_support::sha256_hex(planned)), {origin_source()})}});
        request.origin = node::SharedOrigin{node::SharedOrigin::Path{origin_root.string()}};
        request.origin_revision = kPlanRevision;
        auto result = bench.execute(std::move(request));
        // A failed attempt is a valid outcome, as the open may have met the FIFO or the link. Only
        // a success makes a claim about the bytes.
        if (!result) continue;
        ++completed;
        EXPECT_EQ(testing::sha256_of_file(bench.snapshot() / "model.bin"), test_support::sha256_hex(planned));
    }
    ::kill(racer, SIGKILL);
    ::waitpid(racer, nullptr, 0);
    ::close(snapshot_fd);
    // Without at least one successful exchange the attempts would have met an undisturbed file and
    // shown nothing about the race.
    EXPECT_GT(exchanged->load(), 0) << "the other user exchanged the file";
    ::munmap(exchanged, sizeof(std::atomic<int>));
    // Looks through the whole bench, staging included, for a regular file with the root-only
    // content. Links are left out because is_regular_file follows them and would report the
    // original through the link; the original itself is excluded by path.
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(bench.root(), error)) {
        if (entry.is_regular_file() && !entry.is_symlink() && entry.path() != host / "secret.bin") {
            EXPECT_NE(testing::sha256_of_file(entry.path()), test_support::sha256_hex(secret)) << entry.path();
        }
    }
    // Recorded and not asserted: how many attempts complete depends on the scheduling of the two
    // processes.
    RecordProperty("completed", completed);
}

// One file is half staged and the other already published, so the run should ask the network for
// the remaining 350000 bytes of the first and nothing else.
TEST(SourcePlanExecution, PartialFilesResumeAndPresentFilesAreSkipped) {
    PlanBench bench;
    auto& partial = bench.serve("partial.bin", 600000, 31);
    auto& present = bench.serve("present.bin", 5000, 32);
    // Half of one file waits in the staging directory; the other is published already.
    const std::string content = testing::plan_read_file(partial.content);
    bench.prepare_staging();
    // The part is a true prefix of the served file. The final digest covers the whole file, so a
    // wrong prefix would show as a mismatch after the resume.
    testing::plan_write_file(bench.staging() / "partial.bin", content.substr(0, 250000));
    fs::create_directories(bench.snapshot());
    fs::copy_file(present.content, bench.snapshot() / "present.bin");
    // The snapshot is laid out by hand here, so the marker that an execution would leave in the
    // repository is written by hand as well.
    ASSERT_TRUE(cache::write_ownership_marker(bench.repo(), "{}"));

    protocol::ModelSourcePlan plan{{planned_sha256("partial.bin", partial, {upstream_source(partial.server->url())}),
                                    planned_sha256("present.bin", present, {upstream_source(present.server->url())})}};
    auto result = bench.execute(bench.request(plan));
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(*result, "upstream");
    const auto requests = partial.server->requests();
    ASSERT_FALSE(requests.empty());
    // The range starts at the length of the part and has no end: offset 250000 is the first byte
    // not yet on disk.
    EXPECT_EQ(requests[0].range, "bytes=250000-");
    EXPECT_TRUE(present.server->requests().empty());
    EXPECT_EQ(testing::sha256_of_file(bench.snapshot() / "partial.bin"), partial.sha256());

    const auto records = bench.activities();
    ASSERT_FALSE(records.empty());
    // Only the missing file counts; what was on disk shows as resumed.
    EXPECT_EQ(records.front()["totalBytes"], 600000);
    // The kept bytes get a line of their own among the sources, with 250000 bytes and 0 files, so
    // they are not credited to the hub that sent the rest.
    bool resumed = false;
    for (const auto& source : records.back()["sources"]) {
        if (source["source"] == "resumed") resumed = source["bytes"] == 250000 && source["files"] == 0;
    }
    EXPECT_TRUE(resumed) << records.back().dump();
}

// With the file already in the snapshot there is nothing to stage or fetch, but the ref was not
// there before and has to be written all the same. No bytes moved from any kind of source, and the
// result still reads "upstream".
TEST(SourcePlanExecution, EverythingPresentOnlyWritesTheRef) {
    PlanBench bench;
    auto& present = bench.serve("present.bin", 5000, 41);
    fs::create_directories(bench.snapshot());
    fs::copy_file(present.content, bench.snapshot() / "present.bin");
    ASSERT_TRUE(cache::write_ownership_marker(bench.repo(), "{}"));
    protocol::ModelSourcePlan plan{{planned_sha256("present.bin", present, {upstream_source(present.server->url())})}};
    auto result = bench.execute(bench.request(plan));
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(*result, "upstream");
    EXPECT_TRUE(present.server->requests().empty());
    EXPECT_EQ(testing::plan_read_file(bench.repo() / "refs" / "main"), kPlanRevision);
}

// The area held since the cache's check is the one the plan goes through:
// when another folder (one the check would pass as well) lies under the
// cache's name by the time the plan runs, a copy of a planned file in it does
// not count as present; the file is fetched and published into the hub
// judged, and the other folder is left as it was.
TEST(SourcePlanExecution, PresentFilesAreLookedForInTheHeldHubOnly) {
    // Two trees play a part: the one the area was taken from, later renamed to "checked", and a
    // new one built under the old cache path. The bench's path helpers point at the new tree after
    // the rename, so the published file is looked for through an explicit path.
    PlanBench bench;
    auto& weights = bench.serve("weights.bin", 5000, 42);
    // Has to be taken before the rename: it is this area, not the path, that ties the request to
    // the first tree.
    auto area = cache::StagingArea::of(bench.root() / "cache");
    ASSERT_TRUE(area) << area.error().display();
    const fs::path checked = bench.root() / "checked";
    fs::rename(bench.root() / "cache", checked);
    // The same size, other bytes.
    const std::string other(5000, 'o');
    fs::create_directories(bench.snapshot());
    // Equal in size to the planned file, so a presence check that looked by path and compared
    // sizes would accept it and skip the download.
    testing::plan_write_file(bench.snapshot() / "weights.bin", other);
    ASSERT_TRUE(cache::write_ownership_marker(bench.repo(), "{}"));

    protocol::ModelSourcePlan plan{{planned_sha256("weights.bin", weights, {upstream_source(weights.server->url())})}};
    auto request = bench.request(plan);
    // Hands over the area already held. Otherwise the execution would have to find one by path and
    // would arrive at the new tree.
    request.area = *area;
    auto result = bench.execute(std::move(request));
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_FALSE(weights.server->requests().empty());
    const fs::path published = checked / "hub" / "models--org--model" / "snapshots" / kPlanRevision / "weights.bin";
    ASSERT_TRUE(fs::is_regular_file(published));
    EXPECT_EQ(testing::sha256_of_file(published), weights.sha256());
    EXPECT_EQ(testing::plan_read_file(bench.snapshot() / "weights.bin"), other);
    // The ref too belongs to the held tree; one here would declare the wrong bytes complete.
    EXPECT_FALSE(fs::exists(bench.repo() / "refs"));
}

}  // namespace
}  // namespace tamber_worker::transfer

namespace tamber_worker::transfer {
namespace {

// The first failure ends the execution; the files still in flight stop where
// they are and the next execution continues them.
TEST(SourcePlanExecution, AFailureLeavesTheOtherFilesToResume) {
    // The rates set the order of events: 100000 bytes at 200000 per second take about half a
    // second, while the 2000000-byte files need about two seconds at 1000000 per second. The
    // corrupt file is therefore complete and checked while the other two are still part way.
    PlanBench bench;
    auto& failing = bench.serve("failing.bin", 100000, 91);
    auto& slow_b = bench.serve("b.bin", 2000000, 92);
    auto& slow_c = bench.serve("c.bin", 2000000, 93);
    testing::RangeServerFaults corrupt_and_slow;
    corrupt_and_slow.corrupt_offset = 10;
    corrupt_and_slow.trickle_bytes_per_second = 200000;
    failing.server->set_faults(corrupt_and_slow);
    testing::RangeServerFaults slow;
    slow.trickle_bytes_per_second = 1000000;
    slow_b.server->set_faults(slow);
    slow_c.server->set_faults(slow);
    protocol::ModelSourcePlan plan{{planned_sha256("a.bin", failing, {upstream_source(failing.server->url())}),
                                    planned_sha256("b.bin", slow_b, {upstream_source(slow_b.server->url())}),
                                    planned_sha256("c.bin", slow_c, {upstream_source(slow_c.server->url())})}};

    auto first = bench.execute(bench.request(plan));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().display(), "all assigned sources failed for a.bin (upstream integrity check: sha256 mismatch)");
    // The sum is asserted, not each file, because one of the two may have had no bytes on disk
    // when the failure came. A file that does not exist counts as 0.
    std::uint64_t kept = 0;
    for (const char* name : {"b.bin", "c.bin"}) {
        const std::uint64_t size = fs::exists(bench.staging() / name) ? fs::file_size(bench.staging() / name) : 0;
        EXPECT_LT(size, 2000000u) << name;
        kept += size;
    }
    EXPECT_GT(kept, 0u);
    EXPECT_FALSE(fs::exists(bench.repo() / "refs"));

    // Default faults make the servers behave again. Clearing the recorded requests matters just as
    // much: the checks below look at requests[0] and mean the first request of the second run.
    failing.server->set_faults({});
    slow_b.server->set_faults({});
    slow_c.server->set_faults({});
    slow_b.server->clear_requests();
    slow_c.server->clear_requests();
    auto second = bench.execute(bench.request(plan));
    ASSERT_TRUE(second) << second.error().display();
    std::size_t resumed = 0;
    for (const auto* served : {&slow_b, &slow_c}) {
        const auto requests = served->server->requests();
        ASSERT_FALSE(requests.empty());
        // A range that starts past byte 0 shows that the staged part was used. One such file is
        // enough, for the same reason the kept sizes are only summed above.
        if (requests[0].range && *requests[0].range != "bytes=0-") ++resumed;
    }
    EXPECT_GE(resumed, 1u);
    EXPECT_EQ(testing::sha256_of_file(bench.snapshot() / "b.bin"), slow_b.sha256());
    EXPECT_EQ(testing::sha256_of_file(bench.snapshot() / "c.bin"), slow_c.sha256());
    EXPECT_FALSE(bench.staging_left());
}

}  // namespace
}  // namespace tamber_worker::transfer

namespace tamber_worker::transfer {
namespace {

// A link planted as the staging area (the hub is writable by others) is
// moved aside, never followed: the plan stages in the worker's own folder.
TEST(SourcePlanExecution, APlantedStagingLinkIsMovedAsideNeverFollowed) {
    // The link leads to an empty folder that the test can inspect afterwards: had the plan staged
    // through it, something could remain there, and the digest of the published file alone would
    // not show the detour.
    PlanBench bench;
    auto& served = bench.serve("w.bin", 1000, 95);
    const fs::path elsewhere = bench.root() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, bench.hub() / ".staging-tmp");
    auto result = bench.execute(bench.request({{planned_sha256("w.bin", served, {upstream_source(served.server->url())})}}));
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_TRUE(fs::is_empty(elsewhere));
    // Holds both when the area is gone after the run and when a real folder has taken its place.
    EXPECT_FALSE(fs::is_symlink(bench.hub() / ".staging-tmp"));
    EXPECT_EQ(testing::sha256_of_file(bench.snapshot() / "w.bin"), served.sha256());
}

}  // namespace
}  // namespace tamber_worker::transfer

namespace tamber_worker::transfer {
namespace {

// Whether this process holds `path` open.
bool held_open(const fs::path& path) {
    std::error_code error;
    // The links under /proc/self/fd show resolved paths, so the path asked for is resolved as well
    // before comparing. The weak form also accepts a file that does not exist yet, which is the
    // case while the copy has not begun.
    const fs::path target = fs::weakly_canonical(path, error);
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
        // A descriptor can be closed between being listed and being read. Its error is kept apart
        // and that entry simply doesn't match.
        std::error_code unreadable;
        if (fs::read_symlink(entry.path(), unreadable) == target) return true;
    }
    return false;
}

using test_support::comes_within;

// A copy from the mounted origin ends soon after its plan was cancelled or
// another file of the plan failed, also while the pacer or a pause of
// inference pressure holds it; what it copied stays for the next execution,
// which goes on from there.
TEST(SourcePlanExecution, AStoppedPlanStopsItsMountedOriginCopy) {
    // The two ways a plan stops while its copy is under way: from outside by an abort, or from
    // inside when another file fails.
    enum class End { Cancelled, SiblingFailed };
    struct Case {
        const char* name;
        bool paused;  // pressure pauses every transfer; otherwise the operation's limit paces the copy
        End end;
    };
    // 32 MiB at 1 MiB per second takes 32 seconds, well beyond the 10 seconds allowed for
    // stopping. A copy that ignored the stop would still be running when the wait ends.
    constexpr std::uint64_t kSize = 32u << 20;
    constexpr std::uint64_t kRate = 1u << 20;  // the whole file would take half a minute
    for (const Case& c : {Case{"cancelled while paced", false, End::Cancelled},
                          Case{"cancelled while paused", true, End::Cancelled},
                          Case{"another file failed while paced", false, End::SiblingFailed}}) {
        SCOPED_TRACE(c.name);
        // Outlives the bench, whose runtime ends the copy's thread.
        util::SettableRateCap pressure;
        if (c.paused) pressure.set(0);
        // Each case is held by one thing alone: a paused case has no limit of its own and waits on
        // the pressure cap of 0, a paced one has the 1 MiB limit and no cap set.
        auto limiter =
            std::make_shared<util::BandwidthLimiter>(c.paused ? std::nullopt : std::optional<std::uint64_t>(kRate), &pressure);
        PlanBench bench;
        const fs::path origin_root = bench.root() / "origin";
        const fs::path origin_snapshot = origin_root / "hub" / "models--org--model" / "snapshots" / kPlanRevision;
        auto& big = bench.serve("big.bin", kSize, 61);
        fs::create_directories(origin_snapshot);
        fs::copy_file(big.content, origin_snapshot / "big.bin");
        auto& failing = bench.serve("failing.bin", 20000, 62);
        // It fails its check, but only after the copy has been going for a while.
        testing::RangeServerFaults corrupt;
        corrupt.corrupt_offset = 10;
        // 20000 bytes at 10000 per second give about two seconds before the digest can be found
        // wrong, which leaves the copy time to write its first block.
        corrupt.trickle_bytes_per_second = 10000;
        failing.server->set_faults(corrupt);

        protocol::ModelSourcePlan plan{{planned_sha256("big.bin", big, {origin_source()})}};
        if (c.end == End::SiblingFailed) {
            plan.files.push_back(planned_sha256("failing.bin", failing, {upstream_source(failing.server->url())}));
        }
        auto request = bench.request(plan);
        request.origin = node::SharedOrigin{node::SharedOrigin::Path{origin_root.string()}};
        request.origin_revision = kPlanRevision;
        request.limiter = limiter;
        const fs::path partial = bench.staging() / "big.bin";

        // The request is copied into the task, as the same one is used again for the resuming run
        // below.
        core::TaskHandle task = core::spawn_task(bench.runtime().executor(), "plan under test", run_plan(request));
        // The copy is under way: its partial file is open, and a paced copy wrote its first block.
        ASSERT_TRUE(comes_within(std::chrono::seconds(30), [&] {
            return held_open(partial) && (c.paused || fs::file_size(partial) >= (1u << 20));
        }));
        // In the sibling case nothing is done here: the corrupt file ends the plan by itself
        // within the time allowed.
        if (c.end == End::Cancelled) task.abort();
        // Both conditions are needed. The copy works on a thread of its own, so the task could be
        // finished while that thread still holds the file and writes to it, which would upset a
        // following execution.
        const bool let_go =
            comes_within(std::chrono::seconds(10), [&] { return task.finished() && !held_open(partial); });
        EXPECT_TRUE(let_go) << "the copy went on after its plan stopped";
        if (!let_go) {
            // Let it run out, so that the bench can close.
            pressure.set(std::nullopt);
            // Lifting the pressure alone would not help a paced copy, nor lifting the limit a
            // paused one, so both are lifted before waiting for the task.
            limiter->set_limit(std::nullopt);
            bench.runtime().run(task.wait());
            continue;
        }

        // A prefix of the origin file, in the plain form a copy resumes from.
        const std::uint64_t kept = fs::file_size(partial);
        EXPECT_LT(kept, kSize);
        EXPECT_EQ(testing::plan_read_file(partial), testing::plan_read_file(big.content).substr(0, kept));
        // Without a sidecar beside it, the part is described by its length alone: bytes 0 to kept
        // are there and nothing after them.
        EXPECT_FALSE(fs::exists(sidecar_path(partial)));
        EXPECT_FALSE(fs::exists(bench.repo() / "refs"));

        failing.server->set_faults({});
        // The resuming run goes without the limiter; with it, the paused case would be held again
        // and the paced ones would take most of half a minute.
        request.limiter = nullptr;
        auto resumed = bench.execute(request);
        ASSERT_TRUE(resumed) << resumed.error().display();
        EXPECT_EQ(testing::sha256_of_file(bench.snapshot() / "big.bin"), big.sha256());
        const auto records = bench.activities();
        ASSERT_FALSE(records.empty());
        std::optional<std::uint64_t> resumed_bytes;
        for (const auto& source : records.back()["sources"]) {
            if (source["source"] == "resumed") resumed_bytes = source["bytes"].get<std::uint64_t>();
        }
        // An absent "resumed" line counts as 0, which fits a copy that was stopped before it wrote
        // anything. Otherwise the figure has to equal the size left on disk, to the byte.
        EXPECT_EQ(resumed_bytes.value_or(0), kept) << records.back().dump();
    }
}

}  // namespace
}  // namespace tamber_worker::transfer

namespace tamber_worker::transfer {
namespace {

// A part left in the staging folder is continued from a mounted origin only
// when its source record names that very file (device, inode, size, change
// and modification times): a part of unknown origin, or of a file replaced
// since, is dropped and the file copied whole.
TEST(SourcePlanExecution, OnlyAPartProvenFromTheSameOriginFileIsResumed) {
    // A kept part is 1 MiB of 3 MiB, so resuming leaves 2 MiB to copy while dropping it means the
    // full 3 MiB.
    constexpr std::uint64_t kSize = 3u << 20;
    constexpr std::uint64_t kKept = 1u << 20;
    struct Case {
        const char* name;
        // Leaves the part (and its record) for the origin file `origin_file`.
        std::function<void(PlanBench&, const fs::path& origin_file, const std::string& content)> leave;
        bool resumed;
    };
    // Builds the record through the same function the cases are about, from a fresh stat of the
    // file. EXPECT is used because a gtest ASSERT returns without a value and can't stand in a
    // lambda that returns one.
    const auto record_of = [](const fs::path& file) {
        struct stat status {};
        EXPECT_EQ(::stat(file.c_str(), &status), 0);
        return mounted_source_identity(status);
    };
    const std::vector<Case> cases = {
        {"a part of the same file",
         [&](PlanBench& bench, const fs::path& origin_file, const std::string& content) {
             testing::plan_write_file(bench.staging() / "big.bin", content.substr(0, kKept));
             // The record is saved after the part it describes and names the origin file as it is
             // now, so part, record and source agree.
             ASSERT_TRUE(save_source_record(test_support::file_at(bench.staging() / "big.bin"), record_of(origin_file)));
         },
         true},
        {"a part of unknown origin",
         [](PlanBench& bench, const fs::path&, const std::string&) {
             // The size is plausible and no record is saved. The bytes are wrong on purpose: if
             // they were kept, the finished file could not match its digest.
             testing::plan_write_file(bench.staging() / "big.bin", std::string(kKept, 'X'));
         },
         false},
        {"a part of a file replaced since",
         [&](PlanBench& bench, const fs::path& origin_file, const std::string& content) {
             // The part and its record agree with each other but belong to old.bin, another file
             // in the same folder with the same size. Size alone can't tell the two apart; the
             // identity in the record can.
             const fs::path old_file = origin_file.parent_path() / "old.bin";
             testing::plan_write_file(old_file, std::string(kSize, 'O'));
             testing::plan_write_file(bench.staging() / "big.bin", std::string(kKept, 'O'));
             ASSERT_TRUE(save_source_record(test_support::file_at(bench.staging() / "big.bin"), record_of(old_file)));
             (void)content;
             // Moves the old file to a third name, so the planned name keeps leading to the file
             // that the record does not describe.
             fs::rename(old_file, origin_file.parent_path() / "replaced.bin");
         },
         false},
        {"a part of a file rewritten in place since",
         [&](PlanBench& bench, const fs::path& origin_file, const std::string& content) {
             testing::plan_write_file(bench.staging() / "big.bin", std::string(kKept, 'O'));
             // Alters a genuine record of the current file instead of rewriting that file. It
             // stands for a record taken before a change, and it shows that a record which merely
             // begins with the right identity is not a match.
             std::string record = record_of(origin_file);
             ASSERT_TRUE(save_source_record(test_support::file_at(bench.staging() / "big.bin"), record + "-before"));
             (void)content;
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlanBench bench;
        const fs::path origin_root = bench.root() / "origin";
        const fs::path origin_snapshot = origin_root / "hub" / "models--org--model" / "snapshots" / kPlanRevision;
        auto& big = bench.serve("big.bin", kSize, 64);
        fs::create_directories(origin_snapshot);
        fs::copy_file(big.content, origin_snapshot / "big.bin");
        const std::string content = testing::plan_read_file(big.content);
        bench.prepare_staging();
        // Comes after the origin file is in place and the staging folder prepared, since the cases
        // take the file's identity and write into that folder.
        c.leave(bench, origin_snapshot / "big.bin", content);

        auto request = bench.request({{planned_sha256("big.bin", big, {origin_source()})}});
        request.origin = node::SharedOrigin{node::SharedOrigin::Path{origin_root.string()}};
        request.origin_revision = kPlanRevision;
        auto result = bench.execute(request);
        ASSERT_TRUE(result) << result.error().display();
        EXPECT_EQ(testing::sha256_of_file(bench.snapshot() / "big.bin"), big.sha256());
        const auto records = bench.activities();
        ASSERT_FALSE(records.empty());
        std::optional<std::uint64_t> resumed_bytes;
        for (const auto& source : records.back()["sources"]) {
            if (source["source"] == "resumed") resumed_bytes = source["bytes"].get<std::uint64_t>();
        }
        // Tells a resumed part from a dropped one. The digest above is right either way, so
        // without this figure a part that was needlessly copied again would go unnoticed.
        EXPECT_EQ(resumed_bytes.value_or(0), c.resumed ? kKept : 0) << records.back().dump();
        EXPECT_FALSE(bench.staging_left());
    }
}

}  // namespace
}  // namespace tamber_worker::transfer

namespace tamber_worker::transfer {
namespace {

// A sparse file of a mounted origin stays sparse in the cache: its holes are
// not written out as zeros.
TEST(SourcePlanExecution, ASparseOriginFileStaysSparse) {
    // 1 MiB of data at each end of 64 MiB leaves a hole of 62 MiB between them.
    constexpr std::uint64_t kSize = 64u << 20;
    constexpr std::uint64_t kData = 1u << 20;
    PlanBench bench;
    const fs::path origin_root = bench.root() / "origin";
    const fs::path origin_snapshot = origin_root / "hub" / "models--org--model" / "snapshots" / kPlanRevision;
    fs::create_directories(origin_snapshot);
    const fs::path sparse = origin_snapshot / "sparse.bin";
    {
        // The inner scope closes the stream, so the data is flushed before the size and the digest
        // are taken.
        std::ofstream out(sparse, std::ios::binary);
        out << std::string(kData, 'a');
        // Seeking to 63 MiB and writing there leaves the range in between unwritten; a file system
        // that supports holes gives it no blocks and reads it as zeros.
        out.seekp(static_cast<std::streamoff>(kSize - kData));
        out << std::string(kData, 'z');
    }
    ASSERT_EQ(fs::file_size(sparse), kSize);
    auto request = bench.request(
        {{plan_entry("sparse.bin", kSize, sha_digest(testing::sha256_of_file(sparse)), {origin_source()})}});
    request.origin = node::SharedOrigin{node::SharedOrigin::Path{origin_root.string()}};
    request.origin_revision = kPlanRevision;
    auto result = bench.execute(request);
    ASSERT_TRUE(result) << result.error().display();
    const fs::path published = bench.snapshot() / "sparse.bin";
    // Holes read as zeros, so the digest is the same whether they were kept or written out. It
    // proves the content and says nothing about the space used.
    EXPECT_EQ(testing::sha256_of_file(published), testing::sha256_of_file(sparse));
    struct stat status {};
    ASSERT_EQ(::stat(published.c_str(), &status), 0);
    // st_blocks counts units of 512 bytes. The data needs about 2 MiB, a copy with the zeros
    // written would take about 64 MiB, and the limit of 16 MiB lies between them with room for how
    // the file system rounds its allocation.
    EXPECT_LT(static_cast<std::uint64_t>(status.st_blocks) * 512, kSize / 4) << "the holes were written out";
}

}  // namespace
}  // namespace tamber_worker::transfer
