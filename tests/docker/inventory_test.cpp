// The managed container snapshot and the image inventory event, built from
// the engine's listings.
#include <gtest/gtest.h>

#include "docker/images_event.hpp"
#include "docker/running_containers.hpp"
#include "util/hashing.hpp"
#include "support/config_fixtures.hpp"
#include "support/docker_engine_stub.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::docker {
namespace {

using testing::DockerEngineStub;

// Follows the engine's listings to what the worker makes of them: the managed containers with a
// digest over them, and the images event. Most tests call the pure builders on hand-made
// summaries; the others go through a stub engine to show what a failed listing leads to. The
// container snapshot is state shared by the process: running_containers_digest replaces it and
// running_containers_snapshot reads it back, so a test has to publish before it reads.
TEST(RunningContainers, ListingKeepsManagedContainersByTheirFirstName) {
    const std::vector<ContainerSummary> listing = {
        {.id = "b", .names = {"//recipe-two"}},
        {.id = "a", .names = {"/infer-one"}, .state = "exited"},
        {.id = "c", .names = {"/web", "/recipe-alias"}},   // a later name never counts
        {.id = "d", .names = {"/"}},                        // only a slash
        {.id = std::nullopt, .names = {"/recipe-noid"}},    // no id
        {.id = "e", .names = {}},                           // no name
        {.id = "f", .names = {"/tmbr-app-ui"}},             // companion app
    };
    // The engine's order is kept, "b" before "a"; sorting happens only on publication. The exited
    // container is kept too, as the state plays no part in the choice.
    EXPECT_EQ(managed_containers_of(listing),
              (std::vector<ManagedContainer>{{"b", "recipe-two"}, {"a", "infer-one"}}));
}

TEST(RunningContainers, DigestIsFnv1aOfSortedLines) {
    // Empty text: the FNV-1a offset basis itself.
    EXPECT_EQ(containers_digest({}), "cbf29ce484222325");
    // Known FNV-1a 64 values.
    EXPECT_EQ(util::fnv1a_hex_digest("a"), "af63dc4c8601ec8c");
    EXPECT_EQ(util::fnv1a_hex_digest("foobar"), "85944171f73967e8");
    // Each container is one "id/name" line, joined by newlines with none at the end.
    EXPECT_EQ(containers_digest({{"id1", "recipe-a"}, {"id2", "infer-b"}}),
              util::fnv1a_hex_digest("id1/recipe-a\nid2/infer-b"));
}

// Sorting goes by id and then by name, so the two "aa" entries are settled by "infer-b" before
// "recipe-z". The digest thus does not change when the engine lists the same containers in another
// order.
TEST(RunningContainers, PublicationSortsAndReplacesTheSnapshot) {
    running_containers_digest({{"zz", "recipe-a"}, {"aa", "recipe-z"}, {"aa", "infer-b"}});
    RunningContainersSnapshot snapshot = running_containers_snapshot();
    EXPECT_EQ(snapshot.containers,
              (std::vector<ManagedContainer>{{"aa", "infer-b"}, {"aa", "recipe-z"}, {"zz", "recipe-a"}}));
    EXPECT_EQ(snapshot.digest, util::fnv1a_hex_digest("aa/infer-b\naa/recipe-z\nzz/recipe-a"));

    // An empty list is published like any other: it clears the snapshot rather than leaving the
    // previous one in place.
    running_containers_digest({});
    snapshot = running_containers_snapshot();
    EXPECT_TRUE(snapshot.containers.empty());
    EXPECT_EQ(snapshot.digest, "cbf29ce484222325");
}

TEST(RunningContainers, FailedListingGivesNoContainers) {
    testing::TempDir dir;
    DockerEngineStub stub(dir / "docker.sock");
    test_support::RunningRuntime runtime(2, 1);
    const DockerClient client(stub.socket_path());
    stub.script("/containers/json", {500, R"({"message":"down"})"});
    // A failure is not reported to the caller, who gets the same empty list as from an engine
    // without managed containers.
    EXPECT_TRUE(runtime.run(list_managed_containers(client)).empty());
    stub.script("/containers/json", {200, R"([{"Id":"x","Names":["/recipe-x"],"State":"created"}])"});
    EXPECT_EQ(runtime.run(list_managed_containers(client)), (std::vector<ManagedContainer>{{"x", "recipe-x"}}));
    // Stopped and merely created containers are asked for as well, which is how the "created" one
    // above comes to be listed.
    EXPECT_EQ(stub.requests().back().target, "/containers/json?all=true&size=false");
}

// Builds a summary by position, so the arguments must stay in the order of ImageSummary's members:
// id, tags, digests, size.
ImageSummary image(std::string id, std::vector<std::string> tags, std::vector<std::string> digests = {},
                   std::int64_t size = 10) {
    return ImageSummary{std::move(id), std::move(tags), std::move(digests), size};
}

TEST(ImagesEvent, OneEntryPerTagWithTheRepositorysDigest) {
    const router::ImagesEvent event = build_images_event(
        "node-1", {image("sha256:1", {"a:1", "a:2", "b:1"}, {"b@sha256:bb", "a@sha256:aa"}, 7),
                   image("sha256:2", {"<none>:<none>"}),
                   image("sha256:3", {}),
                   image("sha256:4", {"host:5000/team/engine:1.2"},
                         {"host:5000/team/engine-other@sha256:no", "host:5000/team/engine@sha256:yes"}, -5),
                   image("sha256:5", {"c:1"}, {"cc@sha256:other"})});
    EXPECT_EQ(event.node_id, "node-1");
    EXPECT_FALSE(event.truncated);
    ASSERT_EQ(event.images.size(), 5u);
    EXPECT_EQ(event.images[0].ref, "a:1");
    EXPECT_EQ(event.images[0].image_id, "sha256:1");
    EXPECT_EQ(event.images[0].size_bytes, 7u);
    EXPECT_EQ(event.images[0].manifest_digest, "sha256:aa");
    EXPECT_EQ(event.images[1].manifest_digest, "sha256:aa");
    EXPECT_EQ(event.images[2].manifest_digest, "sha256:bb");
    // The repository ends at the last colon, as the first one belongs to the registry's port. It
    // must match in full, so "engine-other" does not lend its digest to "engine".
    EXPECT_EQ(event.images[3].ref, "host:5000/team/engine:1.2");
    EXPECT_EQ(event.images[3].manifest_digest, "sha256:yes");
    // The event's size is unsigned; the engine's -5 is sent as 0 instead of wrapping round to a
    // huge number.
    EXPECT_EQ(event.images[3].size_bytes, 0u);
    EXPECT_EQ(event.images[4].manifest_digest, std::nullopt);
}

TEST(ImagesEvent, AtMost256EntriesAndTruncatedOnlyWhenATagWasLeftOut) {
    std::vector<std::string> tags;
    for (int i = 0; i < 256; ++i) tags.push_back("r:" + std::to_string(i));
    // The list is exactly full when the second image comes up, but that one has no real tag, so
    // nothing was left out.
    const router::ImagesEvent exact = build_images_event("n", {image("i", tags), image("j", {"<none>:<none>"})});
    EXPECT_EQ(exact.images.size(), 256u);
    EXPECT_FALSE(exact.truncated);

    const router::ImagesEvent over = build_images_event("n", {image("i", tags), image("j", {"r:extra"})});
    EXPECT_EQ(over.images.size(), 256u);
    EXPECT_TRUE(over.truncated);
}

TEST(ImagesEvent, SentThroughTheQueueOrNotAtAll) {
    testing::TempDir dir;
    testing::ScopedEnv env;
    test_support::RunningRuntime runtime(2, 1);
    auto queue = router::make_outbound_queue(runtime.executor());
    auto context = test_support::make_context(runtime, queue.sender);

    // No engine: nothing is sent.
    env.set("DOCKER_HOST", "unix://" + (dir / "absent.sock").string());
    runtime.run(send_images_event(*context));
    {
        DockerEngineStub stub(dir / "docker.sock");
        env.set("DOCKER_HOST", stub.docker_host());
        // A failed listing: nothing either.
        stub.script("/images/json", {500, R"({"message":"no"})"});
        runtime.run(send_images_event(*context));
        // Covers both attempts so far, the one without a socket and the one with a refused
        // listing.
        EXPECT_EQ(queue.receiver.size(), 0u);

        stub.script("/images/json",
                    {200, R"([{"Id":"sha256:1","RepoTags":["a:1"],"RepoDigests":["a@sha256:d"],"Size":3}])"});
        runtime.run(send_images_event(*context));
    }
    // The stub is already gone here; the message waits in the queue on its own.
    auto message = queue.receiver.try_receive();
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->type, "worker:images_event");
    // Comparing the whole text also shows that an event that was not truncated carries no
    // "truncated" field.
    EXPECT_EQ(json::dump(message->payload),
              R"({"nodeId":"node-7","images":[{"ref":"a:1","imageId":"sha256:1","sizeBytes":3,"manifestDigest":"sha256:d"}]})");
    EXPECT_FALSE(queue.receiver.try_receive().has_value());
}

}  // namespace
}  // namespace tamber_worker::docker
