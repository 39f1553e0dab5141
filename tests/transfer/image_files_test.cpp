// The files of engine image staging (aliases, use markers, registry client
// certificates) and the pieces of a pull that need no engine: reference
// parsing, the LAN encoding, the progress stream and its throttle.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "docker/engine_api.hpp"
#include "support/config_fixtures.hpp"
#include "support/docker_engine_stub.hpp"
#include "support/session_harness.hpp"
#include "transfer/image_aliases.hpp"
#include "transfer/image_pull.hpp"
#include "transfer/image_staging.hpp"

namespace tamber_worker {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a mismatch
// against the expected text.
std::string read_file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type. A
// failed stat gives 0, which matches none of the modes expected below.
mode_t mode_of(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return 0;
    return status.st_mode & 07777;
}

// Sets the process umask for the scope.
class ScopedUmask {
public:
    // umask can only be read by setting it, so the old value comes from the same call that
    // installs the new one. It belongs to the whole process, so files made by other threads in the
    // scope are affected too.
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }

private:
    mode_t previous_;
};

TEST(ImageAliasFiles, PathsHashTheWholeReference) {
    const fs::path dir = "/run/tamber";
    const fs::path tagged = transfer::image_alias_path(dir, "example.test/engine:v1");
    const fs::path digest = transfer::image_alias_path(dir, "example.test/engine@sha256:" + std::string(64, 'a'));
    EXPECT_EQ(tagged.parent_path(), dir / "image-aliases");
    // 64 hex digits of a SHA-256 plus the 5 characters of ".json". The slash, colon and at sign of
    // a reference therefore never reach the file name.
    EXPECT_EQ(tagged.filename().string().size(), 64u + 5u);
    EXPECT_TRUE(tagged.string().ends_with(".json"));
    // A tag and a digest of the same repository are separate references and need separate alias
    // files.
    EXPECT_NE(tagged, digest);
    // sha256("abc")
    EXPECT_EQ(transfer::image_alias_path(dir, "abc").filename(),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.json");
    const fs::path marker = transfer::image_use_marker_path(dir, "abc");
    EXPECT_EQ(marker.parent_path(), dir / "image-use");
    // A marker's name is only 16 characters long, so it is not the alias file name in another
    // folder.
    EXPECT_EQ(marker.filename().string().size(), 16u);
}

TEST(ImageAliasFiles, WrittenCompactAndReadStrictly) {
    TempDir dir;
    const fs::path path = transfer::image_alias_path(dir.path() / "run", "ref:v1");
    ASSERT_TRUE(transfer::write_image_alias(path, {"ref:v1", "sha256:abc"}));
    EXPECT_EQ(read_file_text(path), R"({"canonical":"ref:v1","image_id":"sha256:abc"})");
    EXPECT_EQ(transfer::read_image_alias(path), (transfer::ImageAlias{"ref:v1", "sha256:abc"}));
    // Nothing but the alias is left in its folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);

    // The flag says whether the text still counts as an alias. An unknown extra key is tolerated,
    // but an array, a missing key, a repeated key, a number for the id or a cut object all read as
    // no alias.
    const std::vector<std::pair<std::string, bool>> texts = {
        {R"({"canonical":"a","image_id":"b","extra":1})", true},
        {R"(["a","b"])", false},
        {R"({"canonical":"a"})", false},
        {R"({"canonical":"a","image_id":"b","image_id":"c"})", false},
        {R"({"canonical":"a","image_id":7})", false},
        {R"({"canonical":"a","image_id":"b")", false},
    };
    for (const auto& [text, usable] : texts) {
        // The temporary stream closes at the end of this statement, so the bytes are on disk
        // before the read. Truncation keeps the tail of a longer earlier case out of a shorter
        // one.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        EXPECT_EQ(transfer::read_image_alias(path).has_value(), usable) << text;
    }
    EXPECT_FALSE(transfer::read_image_alias(dir.path() / "absent.json"));

    // A folder where the alias folder should be: the failure names the step.
    const fs::path blocked = dir.path() / "blocked";
    // A regular file in the parent's place stops the folder from being created even for root,
    // which removed permissions would not do.
    std::ofstream(blocked) << "file";
    const auto failed = transfer::write_image_alias(blocked / "image-aliases" / "x.json", {"a", "b"});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("create image alias dir: ")) << failed.error();
}

TEST(ImageAliasFiles, UseMarkerHoldsTheReferenceAndFailsSilently) {
    TempDir dir;
    transfer::touch_image_use_marker(dir.path(), "example.test/engine:v1");
    // The file name is shortened and cannot be turned back into a reference, so the content has to
    // hold the full one.
    EXPECT_EQ(read_file_text(transfer::image_use_marker_path(dir.path(), "example.test/engine:v1")),
              "example.test/engine:v1");
    std::ofstream(dir / "not-a-dir") << "x";
    transfer::touch_image_use_marker(dir / "not-a-dir", "example.test/engine:v1");  // no throw, no trace
    EXPECT_FALSE(fs::exists(dir / "not-a-dir" / "image-use"));
}

TEST(RegistryCertificates, AddressAndCertsRoot) {
    EXPECT_EQ(transfer::registry_address("10.0.0.5", 5000), "10.0.0.5:5000");
    // An IPv6 host needs brackets, or its last group would run into the port: fd00::5 becomes
    // [fd00::5]:5000. A host that already has them must not get a second pair.
    EXPECT_EQ(transfer::registry_address("fd00::5", 5000), "[fd00::5]:5000");
    EXPECT_EQ(transfer::registry_address("[fd00::5]", 5000), "[fd00::5]:5000");
    EXPECT_EQ(transfer::registry_address("registry.lan", 443), "registry.lan:443");

    ScopedEnv env;
    env.unset("TMBR_DOCKER_CERTS_DIR");
    EXPECT_EQ(transfer::registry_certs_root(), "/etc/docker/certs.d");
    // Empty counts as unset: the key never lands in the working directory.
    env.set("TMBR_DOCKER_CERTS_DIR", "");
    EXPECT_EQ(transfer::registry_certs_root(), "/etc/docker/certs.d");
    env.set("TMBR_DOCKER_CERTS_DIR", "/srv/certs");
    EXPECT_EQ(transfer::registry_certs_root(), "/srv/certs");

    EXPECT_EQ(transfer::lan_registry_address({"10.0.0.5", 5000, "g", "n"}), "10.0.0.5:5000");
    // The explicit length 3 keeps the NUL byte; built from the bare literal the string would end
    // at "a" and be a valid host. The slash and backslash matter because the address also names a
    // folder under the certificates root.
    for (const std::string& host : std::vector<std::string>{"a/b", "a\\b", std::string("a\0b", 3)}) {
        EXPECT_EQ(transfer::lan_registry_address({host, 5000, "g", "n"}), std::unexpected(std::string("invalid registry host")));
    }
}

TEST(RegistryCertificates, KeyIsPrivateFromItsFirstByteAndNothingIsLeftOnFailure) {
    TempDir dir;
    // With no umask at all, only the key's own creation mode keeps it private.
    ScopedUmask open_umask(0);
    const node::WorkerIdentity identity{{}, "KEY", "CERT", "CA"};
    ASSERT_TRUE(transfer::install_registry_client_certs(dir.path(), "10.0.0.5:5000", identity));
    const fs::path certs = dir / "10.0.0.5:5000";
    EXPECT_EQ(read_file_text(certs / "ca.crt"), "CA");
    EXPECT_EQ(read_file_text(certs / "client.cert"), "CERT");
    EXPECT_EQ(read_file_text(certs / "client.key"), "KEY");
    // With the umask at 0 a mode of 0600 can only come from the code that creates the key. The
    // 0666 of ca.crt below confirms that the umask really was open.
    EXPECT_EQ(mode_of(certs / "client.key"), 0600u);
    EXPECT_EQ(mode_of(certs / "ca.crt"), 0666u);
    // Written anew every time.
    ASSERT_TRUE(transfer::install_registry_client_certs(dir.path(), "10.0.0.5:5000", {{}, "KEY2", "CERT", "CA"}));
    // The second install has to replace the content and keep the mode, since a renewed identity
    // would otherwise leave a stale or a readable key.
    EXPECT_EQ(read_file_text(certs / "client.key"), "KEY2");
    EXPECT_EQ(mode_of(certs / "client.key"), 0600u);

    // A folder in the key's place: the publish step fails and its temporary file goes.
    fs::remove(certs / "client.key");
    // The inner folder makes client.key a folder with content, which neither a rename nor a plain
    // remove can replace with a file. The install therefore gets as far as publishing the key
    // before it fails.
    fs::create_directories(certs / "client.key" / "occupied");
    const auto failed = transfer::install_registry_client_certs(dir.path(), "10.0.0.5:5000", identity);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("publish certs.d: ")) << failed.error();
    // Earlier files may remain after the failure, so the loop looks only for leftover temporary
    // names, which could hold a copy of the key.
    for (const auto& entry : fs::directory_iterator(certs)) {
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
    }
    // A bare file name has an empty parent path, so there is no folder to write into. It is
    // refused rather than written to the working directory.
    EXPECT_EQ(transfer::write_certificate_file("client.key", "x", true),
              std::unexpected(std::string("certificate path has no parent")));
}

TEST(ImageReferences, ParsedNormalisedAndPulled) {
    struct Case {
        std::string reference;
        std::string repository;
        std::string tag_or_digest;
        bool digest;
        // What the engine is asked for: a tagged image is split into name and tag, while a digest
        // stays attached to the name and leaves the tag empty.
        std::string from_image;
        std::string tag;
    };
    const std::string sha = "sha256:" + std::string(64, 'b');
    // The first segment is a registry only if it has a dot or a colon or is localhost; otherwise
    // docker.io is put in front, and a single name also gets library/. So user/app becomes
    // docker.io/user/app, but registry.lan:5000/team/engine stays, its colon being a port and not
    // a tag. No tag means latest, and a digest wins over a tag next to it, so v3 is dropped.
    const std::vector<Case> cases = {
        {"busybox", "docker.io/library/busybox", "latest", false, "docker.io/library/busybox", "latest"},
        {"user/app:1.0", "docker.io/user/app", "1.0", false, "docker.io/user/app", "1.0"},
        {"registry.lan:5000/team/engine", "registry.lan:5000/team/engine", "latest", false,
         "registry.lan:5000/team/engine", "latest"},
        {"localhost/engine:dev", "localhost/engine", "dev", false, "localhost/engine", "dev"},
        {"index.docker.io/user/app:2", "docker.io/user/app", "2", false, "docker.io/user/app", "2"},
        {"ghcr.io/org/engine@" + sha, "ghcr.io/org/engine", sha, true, "ghcr.io/org/engine@" + sha, ""},
        {"ghcr.io/org/engine:v3@" + sha, "ghcr.io/org/engine", sha, true, "ghcr.io/org/engine@" + sha, ""},
        {"registry.lan:5000/engine@" + sha, "registry.lan:5000/engine", sha, true, "registry.lan:5000/engine@" + sha, ""},
    };
    for (const auto& test : cases) {
        const auto parsed = transfer::ImageReference::parse(test.reference);
        EXPECT_EQ(parsed.repository, test.repository) << test.reference;
        EXPECT_EQ(parsed.tag_or_digest, test.tag_or_digest) << test.reference;
        EXPECT_EQ(parsed.is_digest, test.digest) << test.reference;
        const auto params = transfer::image_pull_params(test.reference);
        EXPECT_EQ(params.from_image, test.from_image) << test.reference;
        EXPECT_EQ(params.tag, test.tag) << test.reference;
    }

    // The reference is written as the hex of its bytes: 'a' is 61 and 'b' is 62. Each byte takes
    // two characters, so 125 bytes give 5 + 250 = 255 with the "tmbr/" prefix.
    EXPECT_EQ(transfer::lan_repository_name("ab"), "tmbr/6162");
    EXPECT_EQ(transfer::lan_repository_name(std::string(125, 'r')).size(), 255u);

    // A canonical name always has a tag here, so a reference with only a digest gets the fixed tag
    // tmbr-digest, and one with both keeps its own tag. This is the reverse of the pull above,
    // where the digest wins.
    const std::vector<std::tuple<std::string, std::string, std::string>> canonical = {
        {"example.test/engine:v1", "example.test/engine", "v1"},
        {"example.test/engine@" + sha, "example.test/engine", "tmbr-digest"},
        {"example.test/engine:v2@" + sha, "example.test/engine", "v2"},
        {"registry.lan:5000/engine@" + sha, "registry.lan:5000/engine", "tmbr-digest"},
    };
    for (const auto& [requested, repository, tag] : canonical) {
        const auto name = transfer::canonical_image_name(requested);
        EXPECT_EQ(name.repository, repository) << requested;
        EXPECT_EQ(name.tag, tag) << requested;
    }
}

TEST(ImagePullStream, ItemsAreCutWhereverTheBytesBreak) {
    // The items are separated by a line break, by nothing at all and by trailing blanks, so
    // neither lines nor spaces can mark their ends. The braces inside the quoted text must not
    // count as the end of an item either.
    const std::string stream =
        "{\"status\":\"Pulling fs layer\",\"id\":\"a1\"}\r\n"
        "{\"status\":\"Downloading\",\"progress\":\"[=>  ] 1kB/2kB\",\"id\":\"a1\",\"text\":\"{not a brace}\"}"
        "{\"status\":\"Done\"}\n  ";
    // Pieces of 1 byte cut at every possible place, 7 bytes cut inside keys and values, and the
    // full size delivers all three items in one feed. The result has to be the same each time.
    for (const std::size_t piece : {std::size_t(1), std::size_t(7), stream.size()}) {
        transfer::JsonItemStream items;
        std::vector<json::Value> seen;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            auto completed = items.feed(std::string_view(stream).substr(at, piece));
            ASSERT_TRUE(completed) << completed.error();
            for (auto& item : *completed) seen.push_back(std::move(item));
        }
        ASSERT_EQ(seen.size(), 3u) << "piece " << piece;
        EXPECT_EQ(transfer::pull_progress_detail(seen[0]), "Pulling fs layer · a1");
        EXPECT_EQ(transfer::pull_progress_detail(seen[1]), "Downloading · a1 · [=>  ] 1kB/2kB");
        EXPECT_EQ(transfer::pull_progress_detail(seen[2]), "Done");
        // The blanks after the last item are not the start of another one, so the end of the
        // stream counts as clean.
        EXPECT_FALSE(items.has_partial_item());
    }

    transfer::JsonItemStream cut;
    ASSERT_TRUE(cut.feed("{\"status\":\"Down"));
    EXPECT_TRUE(cut.has_partial_item());
    transfer::JsonItemStream broken;
    // The braces balance, so the item is complete and reaches the JSON parser, which fails on the
    // missing colon. The cut item above is different: it may still be completed and is no error
    // yet.
    const auto malformed = broken.feed("{\"status\" \"x\"}");
    ASSERT_FALSE(malformed);
    EXPECT_TRUE(malformed.error().starts_with("malformed pull progress item: ")) << malformed.error();

    // An empty status gives nothing to show, so the detail falls back to a general text.
    EXPECT_EQ(transfer::pull_progress_detail(json::parse(R"({"status":"","progressDetail":{}})").value()),
              "pulling image layers");
    EXPECT_EQ(transfer::pull_item_error(json::parse(R"({"status":"Downloading"})").value()), std::nullopt);
    EXPECT_EQ(transfer::pull_item_error(json::parse(R"({"errorDetail":{"message":"manifest unknown"},"error":"manifest unknown"})").value()),
              "manifest unknown");
    // The message inside errorDetail is enough by itself; the plain error key need not be there.
    EXPECT_EQ(transfer::pull_item_error(json::parse(R"({"errorDetail":{"message":"denied"}})").value()), "denied");
}

TEST(ImagePullStream, LayerDetailAtMostOnceASecond) {
    test_support::RunningRuntime runtime;
    router::OutboundChannel channel = router::make_outbound_queue(runtime.executor());
    const auto context = test_support::make_context(runtime, channel.sender);
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    // The clock reads `now` by reference, so the loop moves time by assignment and the test needs
    // no sleeps.
    const auto clock = [&now] { return now; };
    transfer::PullDetailThrottle throttle(transfer::ActivityProgress(channel.sender, "node-7", "op-1", "image", "img", clock),
                                          clock);
    const auto item = json::parse(R"({"status":"Downloading","id":"l1"})").value();
    throttle.phase(*context, "pulling from registry", "img");
    // The phase at 0 ms starts the first interval, so 200 and 999 are dropped and 1000 is sent.
    // That send starts the next one: 1500 and 1999 are dropped, 2000 is sent and 2001 is dropped.
    // With the phase text this makes three details.
    for (const int millis : {200, 999, 1000, 1500, 1999, 2000, 2001}) {
        now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1) + std::chrono::milliseconds(millis);
        throttle.item(item);
    }
    std::vector<std::string> details;
    while (auto message = channel.receiver.try_receive()) {
        details.push_back(message->payload["activity"]["detail"].get<std::string>());
    }
    EXPECT_EQ(details, (std::vector<std::string>{"pulling from registry", "Downloading · l1", "Downloading · l1"}));

    // Without an activity, items are only drained.
    transfer::PullDetailThrottle silent(std::nullopt, clock);
    // An hour is far beyond the interval, so the silence comes from the missing activity and not
    // from the throttle.
    now += std::chrono::hours(1);
    silent.item(item);
    EXPECT_FALSE(channel.receiver.try_receive());
}

}  // namespace
}  // namespace tamber_worker

namespace tamber_worker {
namespace {

// The pull's reply as a stand-in engine sends it: what a real engine will not
// produce on demand (an error item after a 200, a stream cut inside an item).
class ImagePullReplies : public ::testing::Test {
protected:
    // Runs one pull to its end on the runtime. The callback collects the detail of each item it is
    // given, so a test can see what was reported before a failure as well as the result.
    std::expected<void, std::string> pull(std::vector<std::string>& details) {
        const docker::DockerClient client(stub.socket_path());
        const transfer::PullParams params{"registry.lan:5000/engine", "v1"};
        return runtime.run(transfer::pull_image(client, params, transfer::RegistryCredentials{"registry", "grant"},
                                                [&details](const json::Value& item) {
                                                    details.push_back(transfer::pull_progress_detail(item));
                                                }));
    }

    // The stub's socket lies in this folder, so the folder is declared first and destroyed last.
    TempDir dir;
    testing::DockerEngineStub stub{dir / "engine.sock"};
    test_support::RunningRuntime runtime;
};

TEST_F(ImagePullReplies, AnErrorItemFailsThePullAfterTheItemsBeforeIt) {
    // The reply's status is 200, so only the third item tells of the failure. The item after it
    // must not reach the callback.
    stub.script("/images/create", {200,
                                   "{\"status\":\"Pulling from engine\",\"id\":\"v1\"}\r\n"
                                   "{\"status\":\"Downloading\",\"id\":\"l1\"}\r\n"
                                   "{\"errorDetail\":{\"message\":\"manifest unknown\"},\"error\":\"manifest unknown\"}\r\n"
                                   "{\"status\":\"never read\"}\r\n"});
    std::vector<std::string> details;
    EXPECT_EQ(pull(details), std::unexpected(std::string("manifest unknown")));
    EXPECT_EQ(details, (std::vector<std::string>{"Pulling from engine · v1", "Downloading · l1"}));
    const auto requests = stub.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    // The repository's colon and slash go into the query as they are, and the tag travels as a
    // parameter of its own.
    EXPECT_EQ(requests[0].target, "/images/create?fromImage=registry.lan:5000/engine&tag=v1");
}

TEST_F(ImagePullReplies, StatusErrorsAndBrokenStreams) {
    // Each text is the start of the expected error, since a parser's own words may follow it. An
    // error status shows the message from a JSON body, or the body itself if it is not JSON. A 200
    // can still fail: the third reply completes one item and then ends inside the next.
    const std::vector<std::pair<testing::DockerEngineStub::Reply, std::string>> cases = {
        {{500, R"({"message":"unauthorized: authentication required"})"},
         "Docker Engine answered 500: unauthorized: authentication required"},
        {{404, "not json"}, "Docker Engine answered 404: not json"},
        {{200, "{\"status\":\"Downloading\"}{\"status\":"}, "the pull stream ended inside a progress item"},
        {{200, "{\"status\" 1}"}, "malformed pull progress item: "},
        {{200, "{\"status\":\"Done\"}", testing::DockerEngineStub::Reply::Behaviour::Close}, ""},
    };
    for (const auto& [reply, expected] : cases) {
        stub.script("/images/create", reply);
        std::vector<std::string> details;
        const auto pulled = pull(details);
        // This body holds a complete item, yet the pull must fail because the reply could not be
        // read to its end. The error has its own prefix, so the table leaves the text empty.
        if (reply.behaviour == testing::DockerEngineStub::Reply::Behaviour::Close) {
            ASSERT_FALSE(pulled);
            EXPECT_TRUE(pulled.error().starts_with("reading the pull reply failed: ")) << pulled.error();
            continue;
        }
        ASSERT_FALSE(pulled) << reply.body;
        EXPECT_TRUE(pulled.error().starts_with(expected)) << pulled.error();
    }
    // The same body as in the closing case, now with a normal end, succeeds. It also shows that
    // the failed pulls before it leave nothing behind that spoils the next one.
    stub.script("/images/create", {200, "{\"status\":\"Done\"}\n"});
    std::vector<std::string> details;
    EXPECT_TRUE(pull(details));
    EXPECT_EQ(details, std::vector<std::string>{"Done"});
}

}  // namespace
}  // namespace tamber_worker
