// Engine image staging against a real Docker Engine and a real LAN registry
// (Debian's docker-registry over TLS, client certificates required, the grant
// checked as a password). Both run in a private network and mount namespace:
// the registry on 10.254.0.1 (not loopback, so the engine treats it as a
// secure registry and presents the client certificates the worker installs),
// the engine's /etc/docker/certs.d bound to a folder of the test, which the
// worker writes through TMBR_DOCKER_CERTS_DIR.
#include "transfer/image_staging.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "docker/engine_api.hpp"
#include "support/child_process.hpp"
#include "support/config_fixtures.hpp"
#include "support/session_harness.hpp"
#include "support/test_pki.hpp"
#include "transfer/image_aliases.hpp"
#include "transfer/image_pull.hpp"
#include "util/hashing.hpp"

namespace tamber_worker {
namespace {

namespace fs = std::filesystem;
using testing::ChildResult;
using testing::ScopedEnv;
using testing::TempDir;

// The start script's ip command and several expectations below spell this address out, and some
// the port too, so a change here has to be made there as well.
constexpr std::string_view kLanHost = "10.254.0.1";
constexpr std::uint16_t kLanPort = 5000;
// The one password the registry's htpasswd file accepts, for the user "registry". A pull with a
// different grant, such as kStaleGrant, is answered as unauthorized.
constexpr std::string_view kFreshGrant = "fresh-grant";
constexpr std::string_view kStaleGrant = "stale-grant";
// An upstream that refuses at once: the engine's namespace has no route out.
constexpr std::string_view kDeadUpstream = "127.0.0.1:1/nothing/engine:v1";

// Starts the registry and the engine in their own namespaces and stops them
// by their own process ids.
constexpr std::string_view kLanEngineScript = R"script(#!/usr/bin/env bash
set -euo pipefail
command=$1
dir=$2
case "$command" in
start)
  [ -d /etc/docker ] || { echo "/etc/docker does not exist on this host" >&2; exit 2; }
  command -v dockerd >/dev/null || { echo "dockerd is not installed" >&2; exit 2; }
  command -v docker-registry >/dev/null || { echo "docker-registry is not installed" >&2; exit 2; }
  mkdir -p "$dir/data" "$dir/exec" "$dir/certs.d"
  setsid unshare --mount --net bash "$0" inner "$dir" </dev/null >"$dir/engine.log" 2>&1 &
  echo $! >"$dir/launcher.pid"
  for _ in $(seq 1 150); do
    if [ -S "$dir/docker.sock" ] && curl -sf --unix-socket "$dir/docker.sock" http://docker/_ping >/dev/null 2>&1; then
      exit 0
    fi
    kill -0 "$(cat "$dir/launcher.pid")" 2>/dev/null || { tail -n 20 "$dir/engine.log" >&2; exit 1; }
    sleep 0.2
  done
  echo "dockerd did not answer within 30 s" >&2
  exit 1
  ;;
inner)
  # -n: no record in /run/mount, which is the host's own /run until the
  # tmpfs below covers it (the engine keeps its plugins folder there).
  mount -n --make-rprivate /
  mount -n -t tmpfs tmpfs /run
  ip link set lo up
  ip addr add 10.254.0.1/32 dev lo
  mount -n -t tmpfs tmpfs /etc/docker
  # The engine's containerd makes its plugins' folder /opt/containerd at
  # start: an empty /opt of this namespace's own keeps the host's as it was.
  if [ -d /opt ]; then mount -n -t tmpfs tmpfs /opt; fi
  mkdir -p /etc/docker/certs.d
  mount -n --bind "$dir/certs.d" /etc/docker/certs.d
  docker-registry serve "$dir/registry.yml" >"$dir/registry.log" 2>&1 &
  echo $! >"$dir/registry.pid"
  exec dockerd --data-root "$dir/data" --exec-root "$dir/exec" -H "unix://$dir/docker.sock" \
    --pidfile "$dir/dockerd.pid" --iptables=false --ip6tables=false --bridge=none
  ;;
stop)
  # A process that has ended but is not reaped yet counts as gone.
  alive() { kill -0 "$1" 2>/dev/null && [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" != Z ]; }
  for name in launcher registry; do
    [ -f "$dir/$name.pid" ] || continue
    pid=$(cat "$dir/$name.pid")
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do alive "$pid" || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  ;;
esac
)script";

// A bcrypt hash for the registry's htpasswd file, from the system's libcrypt.
std::optional<std::string> bcrypt_hash(const std::string& password) {
    // Loaded at run time rather than linked, so a host without this library ends in nullopt and a
    // skipped suite instead of a test binary that does not start.
    void* library = ::dlopen("libcrypt.so.1", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return std::nullopt;
    using CryptFunction = char* (*)(const char*, const char*);
    auto* crypt_function = reinterpret_cast<CryptFunction>(::dlsym(library, "crypt"));
    std::optional<std::string> hash;
    if (crypt_function != nullptr) {
        // The setting string selects bcrypt with cost 5, which is 2^5 = 32 rounds, followed by a
        // fixed salt of 22 characters. The low cost keeps each password check by the registry
        // quick.
        const char* result = crypt_function(password.c_str(), "$2b$05$abcdefghijklmnopqrstuu");
        // A libcrypt without bcrypt returns null or a text that starts with '*', so the leading
        // '$' is what marks a real hash. The result lives in storage of the library and is copied
        // into `hash` before dlclose.
        if (result != nullptr && result[0] == '$') hash = result;
    }
    ::dlclose(library);
    return hash;
}

// Creates the missing parent folders and replaces an existing file. The stream is a temporary, so
// the text is flushed and the file closed before the next statement can start a process that reads
// it.
void write_text(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The engine and registry of the whole suite.
class LanRegistryEngine {
public:
    // Prepares keys, password file and configuration first, because the registry reads them as it
    // starts, then runs the script. A missing bcrypt or a failed start is kept in skip_reason_,
    // which SetUp turns into a skip of each test.
    LanRegistryEngine() {
        const auto hash = bcrypt_hash(std::string(kFreshGrant));
        if (!hash) {
            skip_reason_ = "libcrypt with bcrypt is not available";
            return;
        }
        // One CA signs both the registry's certificate and the worker's. The registry accepts
        // client certificates of this CA, and the engine checks the registry against the same one.
        const auto ca = testing::TestCa::create("lan registry ca");
        testing::LeafOptions server_options;
        // The engine dials the registry by address, so the certificate has to carry that address.
        // With a host name alone the TLS check would fail.
        server_options.ip_addresses = {std::string(kLanHost)};
        const auto server = ca.issue("lan registry", server_options);
        server.write_to(dir_.path(), "server");
        worker_ = ca.issue("worker-1");
        ca_pem_ = worker_.ca_pem;
        write_text(dir_ / "htpasswd", "registry:" + *hash + "\n");
        write_text(dir_ / "registry.yml", fmt::format(R"(version: 0.1
storage:
  filesystem:
    rootdirectory: {0}/registry-data
http:
  addr: "{1}:{2}"
  tls:
    certificate: {0}/server.crt
    key: {0}/server.key
    clientcas:
      - {0}/server-ca.pem
auth:
  htpasswd:
    realm: tamber
    path: {0}/htpasswd
)",
                                                      dir_.path().string(), kLanHost, kLanPort));
        write_text(dir_ / "lan-engine", kLanEngineScript);
        // The script polls the socket 150 times with 0.2 s between tries, about 30 s. The limit of
        // 60 s leaves it time to report its own failure on stderr, which becomes the skip reason.
        const ChildResult started = testing::run_child({"bash", (dir_ / "lan-engine").string(), "start", dir_.path().string()},
                                                       {.timeout = std::chrono::seconds(60)});
        if (started.exit_code != 0) skip_reason_ = "the LAN registry engine could not start: " + started.err;
        // The image content is a root folder with just bin/busybox. Its tar is built once here and
        // sent again by each import_image call.
        fs::create_directories(dir_ / "busybox-root" / "bin");
        fs::copy_file("/bin/busybox", dir_ / "busybox-root" / "bin" / "busybox", fs::copy_options::overwrite_existing);
        (void)testing::run_child({"tar", "-C", (dir_ / "busybox-root").string(), "-cf", (dir_ / "busybox.tar").string(), "."});
    }

    // Runs before the members are destroyed, so the pid files in dir_ can still be read. The
    // launcher pid is dockerd's own, since each step of the start replaces the process by exec.
    // The script waits up to 10 s for each of two processes before it kills them, 20 s in all and
    // well under the limit.
    ~LanRegistryEngine() {
        (void)testing::run_child({"bash", (dir_ / "lan-engine").string(), "stop", dir_.path().string()},
                                 {.timeout = std::chrono::seconds(60)});
    }

    // Empty means that the engine answered and the tests can run.
    [[nodiscard]] const std::string& skip_reason() const { return skip_reason_; }
    [[nodiscard]] fs::path socket() const { return dir_ / "docker.sock"; }
    // The engine sees this folder as /etc/docker/certs.d through the bind mount, so files written
    // here from outside its namespace reach it without a restart.
    [[nodiscard]] fs::path certs_dir() const { return dir_ / "certs.d"; }
    [[nodiscard]] const testing::IssuedCert& worker() const { return worker_; }

    // A request to the engine; the reply body.
    ChildResult curl(const std::vector<std::string>& arguments) const {
        // With -s and no -f, curl exits with 0 for an HTTP error reply as well. An exit code of 0
        // therefore only says that the engine replied, and import_image and push_image look for
        // their proof in the body.
        std::vector<std::string> argv = {"curl", "-s", "--unix-socket", socket().string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return testing::run_child(argv, {.timeout = std::chrono::seconds(60)});
    }

    // Imports the busybox image as `reference` ("repository:tag").
    bool import_image(const std::string& repository, const std::string& tag) const {
        // fromSrc=- tells the engine to read the image's file system from the request body, so no
        // registry is involved.
        const ChildResult result =
            curl({"-X", "POST", "-H", "Content-Type: application/x-tar", "--data-binary", "@" + (dir_ / "busybox.tar").string(),
                  fmt::format("http://docker/images/create?fromSrc=-&repo={}&tag={}", repository, tag)});
        // A successful import replies with the new image id, which begins with "sha256:". An error
        // reply also leaves exit code 0 but does not carry an id.
        return result.exit_code == 0 && result.out.find("sha256:") != std::string::npos;
    }

    // Puts the busybox image into the registry as `repository:tag`; the
    // manifest digest, none on failure. The engine keeps no copy.
    std::optional<std::string> push_image(const std::string& repository, const std::string& tag) const {
        const std::string lan = fmt::format("{}:{}/{}", kLanHost, kLanPort, repository);
        if (!import_image(lan, tag)) return std::nullopt;
        // The user name has to be the one in the htpasswd file.
        const std::string auth = transfer::registry_auth_header({"registry", std::string(kFreshGrant)});
        // Docker looks for a registry's certificates in a folder named host:port and expects
        // exactly the file names ca.crt, client.cert and client.key. They have to be in place
        // before the push, because the registry refuses a connection without a client certificate.
        fs::create_directories(certs_dir() / fmt::format("{}:{}", kLanHost, kLanPort));
        write_text(certs_dir() / fmt::format("{}:{}", kLanHost, kLanPort) / "ca.crt", ca_pem_);
        write_text(certs_dir() / fmt::format("{}:{}", kLanHost, kLanPort) / "client.cert", worker_.cert_pem);
        write_text(certs_dir() / fmt::format("{}:{}", kLanHost, kLanPort) / "client.key", worker_.key_pem);
        const ChildResult pushed = curl({"-X", "POST", "-H", "X-Registry-Auth: " + auth,
                                         fmt::format("http://docker/images/{}/push?tag={}", lan, tag)});
        (void)remove_image(lan + ":" + tag);
        // Together with the image removal above this leaves the engine as if nothing had been
        // pushed. A later staging then has to install the certificates and pull the image itself,
        // or the tests would pass on what this helper left behind.
        fs::remove_all(certs_dir() / fmt::format("{}:{}", kLanHost, kLanPort));
        // The push replies with a stream of JSON messages, and one near the end names the digest.
        // It is searched as text because the whole body is not one JSON document. If it is absent
        // the push did not complete.
        const auto at = pushed.out.find("\"Digest\":\"");
        if (at == std::string::npos) return std::nullopt;
        // 10 is the length of the searched text "Digest":" with its quotes, so `start` is the
        // first character of the digest, and the copy runs up to the closing quote.
        const auto start = at + 10;
        return pushed.out.substr(start, pushed.out.find('"', start) - start);
    }

    bool remove_image(const std::string& reference) const {
        return curl({"-X", "DELETE", "http://docker/images/" + reference}).exit_code == 0;
    }

    // The image id under `reference`, "" when the engine does not know it.
    std::string image_id(const std::string& reference) const {
        const ChildResult result = curl({"http://docker/images/" + reference + "/json"});
        auto value = json::parse(result.out);
        // For an unknown image the engine replies with an object that holds a message and no Id.
        // That and a body that is not JSON both give "", which the tests use to show that a name
        // is gone.
        if (!value || !value->is_object() || !value->contains("Id")) return {};
        return (*value)["Id"].get<std::string>();
    }

private:
    TempDir dir_;
    std::string skip_reason_;
    testing::IssuedCert worker_;
    std::string ca_pem_;
};

// Runs the real staging code against one engine shared by the suite, while folders, environment,
// runtime and message queue are new for each test. Images in the engine and the registry outlive a
// test, so a new test needs repository names of its own. kDeadUpstream is shared by several tests
// and must not end up present in the engine, or their expected failures would turn into successes.
class ImageStagingTest : public ::testing::Test {
protected:
    // Starting dockerd can take many seconds, so it happens once for the suite and not for each
    // test.
    static void SetUpTestSuite() { engine_ = new LanRegistryEngine(); }
    static void TearDownTestSuite() {
        // Deleting the object stops the engine and the registry, so it must not be left to process
        // exit.
        delete engine_;
        engine_ = nullptr;
    }

    void SetUp() override {
        // GTEST_SKIP returns from SetUp and keeps the test body from running, so nothing below has
        // to cope with an engine that did not start.
        if (!engine_->skip_reason().empty()) GTEST_SKIP() << engine_->skip_reason();
        env.set("DOCKER_HOST", "unix://" + engine_->socket().string());
        env.set("TMBR_DOCKER_CERTS_DIR", engine_->certs_dir().string());
        env.set("TMBR_IDENTITY_DIR", (root / "identity").string());
        // Enrolls the test's worker with the certificate from the registry's CA. A LAN pull loads
        // this identity to get the client certificate it installs for the engine.
        node::IdentityFiles files;
        files.key_pem = engine_->worker().key_pem;
        files.cert_pem = engine_->worker().cert_pem;
        files.ca_pem = engine_->worker().ca_pem;
        files.meta = {"worker-1", "org-1", "worker", "2099-01-01T00:00:00Z", "pin", "wss://controller:443/ws/worker"};
        ASSERT_TRUE(node::write_identity_files(root / "identity", files));
        // The prepared context is copied so that runtime_dir can point into this test's folder
        // before the copy is frozen as const. Alias and use marker files then do not leak from one
        // test to the next.
        router::ModuleContext copy = *test_support::make_context(runtime, channel.sender);
        copy.runtime_dir = root / "run";
        // The folder has to exist already, as one test places plain files in it before it stages
        // anything.
        fs::create_directories(copy.runtime_dir);
        context = std::make_shared<const router::ModuleContext>(std::move(copy));
    }

    // A refresher that counts its calls and answers with `answer`.
    transfer::GrantRefresher refresher(std::string answer) {
        // Stores what the staging code hands over, so a test can check that the refresh names the
        // right source and the grant that was refused. The answer is the same on each call, so a
        // stale answer leads to a second refusal.
        return [this, answer](std::shared_ptr<transfer::PeerGrantState> state, std::string rejected,
                              const router::ModuleContext&) -> boost::asio::awaitable<std::expected<std::string, std::string>> {
            ++refreshes;
            refreshed_kind = state->kind;
            refreshed_source = state->source_node_id;
            rejected_grant = rejected;
            co_return answer;
        };
    }

    // Runs the staging coroutine to its end on the test runtime and returns its result, so the
    // tests read as plain sequential code. Without a `refresh` argument a refused grant cannot be
    // renewed.
    std::expected<std::string, router::CommandError> stage(const std::string& image,
                                                           std::optional<protocol::LanRegistrySource> source,
                                                           std::optional<std::string> operation_id = std::nullopt,
                                                           std::optional<transfer::GrantRefresher> refresh = std::nullopt) {
        return runtime.run(transfer::stage_engine_image(*context, image, std::move(source), std::move(operation_id),
                                                        refresh ? *refresh : transfer::unavailable_grant_refresher()));
    }

    // The last field is the serving node's id, which the refresher later receives as
    // source_node_id.
    static protocol::LanRegistrySource lan_source(std::string_view grant) {
        return {std::string(kLanHost), kLanPort, std::string(grant), "serving-node"};
    }

    // Empties the queue: a second call returns only what was sent since the first. Tests that
    // check several things about the messages therefore keep the result.
    std::vector<protocol::WsMessage> sent() {
        std::vector<protocol::WsMessage> messages;
        while (auto message = channel.receiver.try_receive()) messages.push_back(std::move(*message));
        return messages;
    }
    static std::size_t count_type(const std::vector<protocol::WsMessage>& messages, std::string_view type) {
        return std::count_if(messages.begin(), messages.end(), [&](const auto& message) { return message.type == type; });
    }

    static LanRegistryEngine* engine_;
    TempDir root;
    ScopedEnv env;
    test_support::RunningRuntime runtime;
    // Built on the runtime's executor, so `runtime` has to stay declared before it. Members are
    // destroyed in reverse order, which ends the channel first.
    router::OutboundChannel channel = router::make_outbound_queue(runtime.executor());
    std::shared_ptr<const router::ModuleContext> context;
    int refreshes = 0;
    std::string refreshed_kind;
    std::string refreshed_source;
    std::string rejected_grant;
};

LanRegistryEngine* ImageStagingTest::engine_ = nullptr;

// Gives the repository name under which the worker will look in the LAN registry, so the tests
// push to the right place without repeating the encoding. A tag in the argument is dropped, which
// is why push_image takes it separately.
std::string lan_name_of(std::string_view repository) {
    return transfer::lan_repository_name(transfer::ImageReference::parse(repository).repository);
}

TEST_F(ImageStagingTest, PresentImageIsUsedAsRequestedWithoutPullOrEvent) {
    // Imported straight into the engine and not pushed to the registry.
    ASSERT_TRUE(engine_->import_image("example.test/present", "v1"));
    const auto staged = stage("example.test/present:v1", lan_source(kFreshGrant));
    ASSERT_TRUE(staged) << staged.error().display();
    // An image that was already there is returned under the requested name, whereas a pulled one
    // is returned as its "sha256:" id.
    EXPECT_EQ(*staged, "example.test/present:v1");
    EXPECT_TRUE(sent().empty()) << "no pull, no LAN attempt, no images event";
    // The use is recorded all the same.
    std::ifstream marker(transfer::image_use_marker_path(root / "run", "example.test/present:v1"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(marker), {}), "example.test/present:v1");
}

TEST_F(ImageStagingTest, LanPullInstallsCertificatesTagsCanonicallyAndReportsImages) {
    // push_image leaves no copy in the engine, so the staging below cannot be answered locally.
    ASSERT_TRUE(engine_->push_image(lan_name_of("example.test/lan-tag:v1"), "v1"));
    const auto staged = stage("example.test/lan-tag:v1", lan_source(kFreshGrant), std::string("op-7"));
    ASSERT_TRUE(staged) << staged.error().display();
    EXPECT_TRUE(staged->starts_with("sha256:"));
    // The requested name has to resolve to the pulled image, although the pull itself used the LAN
    // name.
    EXPECT_EQ(engine_->image_id("example.test/lan-tag:v1"), *staged);
    EXPECT_EQ(engine_->image_id(fmt::format("10.254.0.1:5000/{}:v1", lan_name_of("example.test/lan-tag:v1"))), "")
        << "the LAN name is removed";

    // push_image removed this folder, so the files found here were written by the staging.
    const fs::path certs = engine_->certs_dir() / "10.254.0.1:5000";
    struct stat key_status {};
    ASSERT_EQ(::stat((certs / "client.key").c_str(), &key_status), 0);
    // The mask keeps the permission bits of st_mode. A private key must be readable and writable
    // by its owner alone.
    EXPECT_EQ(key_status.st_mode & 0777, 0600u);
    EXPECT_TRUE(fs::exists(certs / "ca.crt"));
    EXPECT_TRUE(fs::exists(certs / "client.cert"));

    // The alias file ties the requested reference to the image id, which lets a later staging find
    // the image without a pull.
    const auto alias = transfer::read_image_alias(transfer::image_alias_path(root / "run", "example.test/lan-tag:v1"));
    ASSERT_TRUE(alias);
    EXPECT_EQ(*alias, (transfer::ImageAlias{"example.test/lan-tag:v1", *staged}));

    // Read once and kept, because sent() empties the queue.
    const auto messages = sent();
    EXPECT_EQ(count_type(messages, "worker:images_event"), 1u);
    ASSERT_GE(count_type(messages, "worker:activity"), 1u);
    // The activity comes first since it announces the pull, while the images event can only follow
    // once the image is there. The assertion above also guards front() against an empty vector.
    const auto& first = messages.front();
    EXPECT_EQ(first.type, "worker:activity");
    EXPECT_EQ(first.payload["operationId"], "op-7");
    EXPECT_EQ(first.payload["activity"]["kind"], "image");
    EXPECT_EQ(first.payload["activity"]["detail"], "pulling from LAN image registry");
}

TEST_F(ImageStagingTest, UnwritableAliasAndMarkerFoldersDoNotFailAStaging) {
    ASSERT_TRUE(engine_->push_image(lan_name_of("example.test/no-alias:v1"), "v1"));
    // A plain file in the folder's place makes creating the folder fail even for root, which this
    // suite needs for its namespaces. Taking away write permission would not stop root.
    std::ofstream(root / "run" / "image-aliases") << "a file where the folder should be";
    std::ofstream(root / "run" / "image-use") << "a file where the folder should be";
    const auto staged = stage("example.test/no-alias:v1", lan_source(kFreshGrant));
    ASSERT_TRUE(staged) << staged.error().display();
    EXPECT_EQ(engine_->image_id("example.test/no-alias:v1"), *staged);
    // Staging also has to leave the obstacle alone and not replace it with a folder.
    EXPECT_TRUE(fs::is_regular_file(root / "run" / "image-aliases"));
}

TEST_F(ImageStagingTest, DigestReferenceGetsTheDigestTagAndIsFoundThroughItsAliasNextTime) {
    // The digest is known only after the push, so the requested reference is built from the
    // registry's own reply, as example.test/by-digest@sha256:...
    const auto digest = engine_->push_image(lan_name_of("example.test/by-digest"), "v1");
    ASSERT_TRUE(digest);
    const std::string requested = "example.test/by-digest@" + *digest;
    const auto staged = stage(requested, lan_source(kFreshGrant));
    ASSERT_TRUE(staged) << staged.error().display();
    // The reference names no tag, and the engine needs one to keep a name for the image, so the
    // staging supplies tmbr-digest.
    EXPECT_EQ(engine_->image_id("example.test/by-digest:tmbr-digest"), *staged);
    // Without a LAN source and with nothing upstream, only the alias can answer.
    const auto again = stage(requested, std::nullopt);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(*again, *staged);

    // A digest reference that names a tag before "@" keeps that tag.
    const auto digest_with_tag = engine_->push_image(lan_name_of("example.test/tagged-digest"), "v1");
    ASSERT_TRUE(digest_with_tag);
    // The registry holds this image as v1 only. Success with v2 in the reference shows that the
    // digest selects what is pulled and that v2 serves just as the local name.
    const auto tagged = stage("example.test/tagged-digest:v2@" + *digest_with_tag, lan_source(kFreshGrant));
    ASSERT_TRUE(tagged) << tagged.error().display();
    EXPECT_EQ(engine_->image_id("example.test/tagged-digest:v2"), *tagged);
}

TEST_F(ImageStagingTest, AliasOfAnotherReferenceOrOfAnUnknownImageIsIgnored) {
    ASSERT_TRUE(engine_->import_image("example.test/alias-target", "v1"));
    const std::string known_id = engine_->image_id("example.test/alias-target:v1");
    // Nothing answers at this upstream, so when the alias is ignored the staging fails, and that
    // failure is what the loop looks for.
    const std::string requested = "127.0.0.1:1/aliased/engine:v1";
    const fs::path path = transfer::image_alias_path(root / "run", requested);
    // The first alias has a usable image id but was written for v2 instead of v1. The second has
    // the right reference but an id the engine does not hold. Both must lead to a normal pull
    // attempt.
    for (const auto& alias : {transfer::ImageAlias{"127.0.0.1:1/aliased/engine:v2", known_id},
                              transfer::ImageAlias{requested, "sha256:" + std::string(64, '0')}}) {
        ASSERT_TRUE(transfer::write_image_alias(path, alias));
        const auto staged = stage(requested, std::nullopt);
        ASSERT_FALSE(staged);
        EXPECT_TRUE(staged.error().text().starts_with("All engine image sources failed for " + requested + ": upstream registry: pull "))
            << staged.error().text();
    }
    // The same path with both parts correct does answer. This shows that the file was being looked
    // at in the loop and that its content alone caused the refusals.
    ASSERT_TRUE(transfer::write_image_alias(path, {requested, known_id}));
    const auto staged = stage(requested, std::nullopt);
    ASSERT_TRUE(staged) << staged.error().display();
    EXPECT_EQ(*staged, known_id);
}

TEST_F(ImageStagingTest, RefusedGrantIsRefreshedOnceThenPulledAgain) {
    ASSERT_TRUE(engine_->push_image(lan_name_of("example.test/refresh:v1"), "v1"));
    // The first pull is refused for the stale grant, the refresher returns the fresh one, and the
    // second pull succeeds with it.
    const auto staged =
        stage("example.test/refresh:v1", lan_source(kStaleGrant), std::nullopt, refresher(std::string(kFreshGrant)));
    ASSERT_TRUE(staged) << staged.error().display();
    EXPECT_EQ(refreshes, 1);
    // The refresher is told which grant was refused, not just that a new one is wanted.
    EXPECT_EQ(rejected_grant, kStaleGrant);
    EXPECT_EQ(refreshed_kind, "registry");
    EXPECT_EQ(refreshed_source, "serving-node");
    EXPECT_EQ(engine_->image_id("example.test/refresh:v1"), *staged);
}

TEST_F(ImageStagingTest, SecondRefusalAndUpstreamFailureNameBothSources) {
    const std::string requested = std::string(kDeadUpstream);
    // The image is really in the LAN registry, so the grant is the only reason for the LAN attempt
    // to fail.
    ASSERT_TRUE(engine_->push_image(lan_name_of(requested), "v1"));
    const auto staged = stage(requested, lan_source(kStaleGrant), std::nullopt, refresher("still-stale"));
    ASSERT_FALSE(staged);
    EXPECT_EQ(refreshes, 1) << "one refresh, never a second";
    const std::string& text = staged.error().text();
    const std::string lan_reference = fmt::format("10.254.0.1:5000/{}:v1", lan_name_of(requested));
    // Sources are listed in the order they were tried, LAN before upstream, and joined by "; ".
    // Only the prefix is compared because the text after "pull <reference>: " comes from the
    // engine.
    EXPECT_TRUE(text.starts_with(fmt::format("All engine image sources failed for {}: LAN registry: pull {}: ", requested,
                                             lan_reference)))
        << text;
    EXPECT_NE(text.find("unauthorized"), std::string::npos) << text;
    EXPECT_NE(text.find(fmt::format("; upstream registry: pull {}: ", requested)), std::string::npos) << text;

    // A refresh the controller refuses ends the LAN attempt with its text.
    const auto refused = stage(requested, lan_source(kStaleGrant), std::nullopt, transfer::unavailable_grant_refresher());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find(
                  "LAN registry: transfer grant refresh is not available in this worker build; upstream registry: "),
              std::string::npos)
        << refused.error().text();
}

TEST_F(ImageStagingTest, LanAttemptFailuresBeforeAnyPull) {
    const std::string requested = std::string(kDeadUpstream);
    struct Case {
        std::string name;
        std::optional<protocol::LanRegistrySource> source;
        std::string image;
        std::string lan_failure;
    };
    // Each case fails while the LAN pull is being prepared. Both images name the dead upstream
    // address, so the attempt that follows fails quickly too.
    const std::vector<Case> cases = {
        {"bad host", protocol::LanRegistrySource{"10.254.0.1/x", kLanPort, "g", "n"}, requested, "invalid registry host"},
        {"repository too long", lan_source(kFreshGrant), "127.0.0.1:1/" + std::string(120, 'r') + ":v1",
         "image repository is too long for the LAN registry encoding"},
    };
    for (const auto& test : cases) {
        const auto staged = stage(test.image, test.source);
        ASSERT_FALSE(staged) << test.name;
        // The LAN entry carries the bare reason without "pull <reference>", and the upstream entry
        // still follows: a LAN source that cannot be used does not end the staging.
        EXPECT_TRUE(staged.error().text().starts_with(
            fmt::format("All engine image sources failed for {}: LAN registry: {}; upstream registry: pull {}: ", test.image,
                        test.lan_failure, test.image)))
            << test.name << ": " << staged.error().text();
    }

    // A node that has not enrolled cannot present a client certificate.
    fs::remove(root / "identity" / "identity.json");
    // Host and grant are good here, which leaves the removed identity.json as the reason for the
    // LAN failure.
    const auto unenrolled = stage(requested, lan_source(kFreshGrant));
    ASSERT_FALSE(unenrolled);
    EXPECT_NE(unenrolled.error().text().find("LAN registry: load worker identity: not enrolled: "), std::string::npos)
        << unenrolled.error().text();
}

TEST_F(ImageStagingTest, UpstreamOnlyFailureHasOneEntryAndDockerUnavailableIsReturnedAsIs) {
    const std::string requested = std::string(kDeadUpstream);
    // Without a LAN source the upstream is the only one tried, so the message must not mention a
    // LAN registry.
    const auto staged = stage(requested, std::nullopt);
    ASSERT_FALSE(staged);
    EXPECT_TRUE(staged.error().text().starts_with(
        fmt::format("All engine image sources failed for {}: upstream registry: pull {}: ", requested, requested)));
    // "; " separates the entries of the message, so its absence means there is just one.
    EXPECT_EQ(staged.error().text().find("; "), std::string::npos) << staged.error().text();
    const auto messages = sent();
    // One activity for one attempt. A failed pull changes no images and so sends no images event.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].payload["activity"]["detail"], "pulling from registry");
    EXPECT_EQ(count_type(messages, "worker:images_event"), 0u);

    // No socket exists at this path. An engine that cannot be reached is reported by its own error
    // kind and not wrapped as a failure of image sources, so a caller can tell the two apart.
    env.set("DOCKER_HOST", "unix://" + (root / "no-engine.sock").string());
    const auto unavailable = stage(requested, std::nullopt);
    ASSERT_FALSE(unavailable);
    EXPECT_EQ(unavailable.error().kind(), router::CommandError::Kind::CapabilityUnavailable);
}

}  // namespace
}  // namespace tamber_worker
