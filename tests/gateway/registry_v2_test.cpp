// The LAN registry handler against a real containerd: the switch, the method
// and credential checks, the routing of names and references, manifests and
// blobs with their headers, and the framing guarantees of a streamed blob.
#include <gtest/gtest.h>

#include "gateway/registry_v2.hpp"
#include "protocol/containerd.hpp"
#include "protocol/protobuf_wire.hpp"
#include "support/containerd_stand_in.hpp"
#include "support/registry_fixture.hpp"
#include "support/registry_grants.hpp"

namespace tamber_worker::gateway {
namespace {

namespace http = boost::beast::http;
using testing::basic_authorization;
using testing::good_registry_authorization;
using testing::lan_name;
using testing::registry_grant;
using testing::registry_request;
using testing::RegistryContainerdSuite;
using testing::StringBodyWriter;

class RegistryV2 : public RegistryContainerdSuite {
protected:
    void SetUp() override {
        RegistryContainerdSuite::SetUp();
        set_lan_registry_enabled(true);
    }
    void TearDown() override { set_lan_registry_enabled(false); }

    // An empty peer means a connection without a client certificate. The request is a local that
    // the handler sees by reference, which works because run returns only once the handler is
    // done.
    std::expected<RegistryResponse, RegistryRefusal> serve(
        http::verb method, const std::string& target, const std::string& authorization,
        std::optional<std::string_view> peer = testing::kRegistryDestNode) {
        const auto request = registry_request(method, target, authorization);
        return runtime.run(serve_registry_v2(request.base(), context, peer));
    }
    // The request that should pass every check, so a refusal seen through it is due to the target
    // or to state the test has changed.
    std::expected<RegistryResponse, RegistryRefusal> get(const std::string& target) {
        return serve(http::verb::get, target, good_registry_authorization());
    }
    std::string image_path(std::string_view kind, std::string_view reference) const {
        return fmt::format("/v2/{}/{}/{}", lan_name(testing::kRegistryTestRepository), kind, reference);
    }
    std::string streamed(RegistryBlobBody& body) {
        StringBodyWriter writer;
        auto done = runtime.run(body.write_to(writer));
        // The conditional keeps error() from being called on a success, which would be undefined.
        EXPECT_TRUE(done.has_value()) << (done ? "" : done.error());
        return writer.body;
    }

    test_support::RunningRuntime runtime;
    // Not const, so a test can swap the data token. It points into runtime and therefore comes
    // after it.
    RegistryContext context = testing::registry_test_context(&runtime.blocking());
};

// A served answer becomes nullopt, which equals no refusal, so a test can compare in one
// expression without first checking which side is set.
std::optional<RegistryRefusal> refusal_of(const std::expected<RegistryResponse, RegistryRefusal>& answer) {
    if (answer.has_value()) return std::nullopt;
    return answer.error();
}

// The marker keeps a missing header apart from one that is present but empty.
std::string registry_header(const RegistryResponse& response, std::string_view name) {
    const auto field = response.head.find(name);
    return field == response.head.end() ? std::string("<absent>") : std::string(field->value());
}

TEST_F(RegistryV2, TheSwitchComesBeforeMethodAndCredentials) {
    set_lan_registry_enabled(false);
    // Credentials are good and GET and HEAD are methods the registry serves, yet the answer is
    // NotFound: a registry that is off looks like a route that does not exist.
    for (const auto method : {http::verb::get, http::verb::post, http::verb::head}) {
        const auto answer = serve(method, "/v2/", good_registry_authorization());
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), RegistryRefusal::NotFound);
    }
    set_lan_registry_enabled(true);
    // The empty authorization is the point: if credentials were checked first, these would answer
    // AuthRequired.
    for (const auto method : {http::verb::post, http::verb::put, http::verb::delete_}) {
        const auto answer = serve(method, "/v2/", "");
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), RegistryRefusal::MethodNotAllowed) << "before the credentials are looked at";
    }
}

TEST_F(RegistryV2, TheVersionCheckNeedsAGrantForThisPeer) {
    const auto answer = get("/v2/");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->head.result(), http::status::ok);
    EXPECT_EQ(registry_header(*answer, "docker-distribution-api-version"), "registry/2.0");
    EXPECT_EQ(registry_header(*answer, "content-type"), "<absent>");
    EXPECT_TRUE(answer->head.body().empty());
    EXPECT_EQ(answer->blob, nullptr);

    const std::string grant = registry_grant();
    // The base cases reuse the grant and spoil the header or the peer. Where the scheme is
    // altered, substr(6) drops the six characters of "Basic " so that another spelling can be put
    // in front of the same Base64 text.
    const struct {
        std::string name;
        std::string authorization;
        // The default is the node the grant is made out to, so a case names a peer only when the
        // peer is what it tests.
        std::optional<std::string_view> peer = testing::kRegistryDestNode;
    } refused[] = {
        {"no credentials", ""},
        {"user with a capital R", basic_authorization("Registry", grant)},
        {"empty password", basic_authorization("registry", "")},
        {"lower-case scheme", "basic " + basic_authorization("registry", grant).substr(6)},
        {"two spaces", "Basic  " + basic_authorization("registry", grant).substr(6)},
        {"Base64 without its fill", [&] {
             // Base64 ends in "=" only when the input length is no multiple of three. "registry:"
             // takes nine bytes, so a password whose length divides by three gives no fill, and
             // one added "x" is enough to produce "==".
             std::string password = grant;
             while (!basic_authorization("registry", password).ends_with('=')) password += "x";
             // Both one and two fill characters can occur, so they are removed in a loop.
             std::string value = basic_authorization("registry", password);
             while (value.ends_with('=')) value.pop_back();
             return value;
         }()},
        {"a grant for peer files", basic_authorization("registry", registry_grant("models"))},
        {"a grant for another node", basic_authorization("registry", registry_grant("registry", "node-other"))},
        {"no client certificate", basic_authorization("registry", grant), std::nullopt},
        {"another certificate", basic_authorization("registry", grant), "node-other"},
        {"a password with a colon taken whole", basic_authorization("registry", grant + ":extra")},
        {"a Bearer token", "Bearer " + grant},
    };
    for (const auto& entry : refused) {
        const auto denied = serve(http::verb::get, "/v2/", entry.authorization, entry.peer);
        ASSERT_FALSE(denied.has_value()) << entry.name;
        // Whatever is wrong, the refusal is the same, so the answer does not tell the client which
        // part failed.
        EXPECT_EQ(denied.error(), RegistryRefusal::AuthRequired) << entry.name;
    }
    // The key is read at every request: a rotated data token refuses old grants.
    context.data_token = [] { return std::optional<std::string>("rotated"); };
    // The authorization is built as for the accepted request at the top of the test; only the
    // context's token is different.
    EXPECT_EQ(refusal_of(get("/v2/")), RegistryRefusal::AuthRequired);
}

// The part after "tmbr/" is the repository name in hex, two digits a byte: 6c 6f 63 61 6c 2f 61 70
// 70 reads "local/app". Hex letters may be of either case, but the prefix may not.
TEST(RegistryNames, LanRepositoryNamesDecodeOnlyInTheirOneForm) {
    EXPECT_EQ(decode_lan_repository_name("tmbr/6c6f63616c2f617070"), "local/app");
    EXPECT_EQ(decode_lan_repository_name("tmbr/4C6F"), "Lo");
    // The decoded bytes must be valid UTF-8: c3 a9 is one complete two-byte character, whereas ff
    // and a lone c3 are refused below.
    EXPECT_EQ(decode_lan_repository_name("tmbr/c3a9"), "\xc3\xa9");
    // The longest name allowed: 510 digits make 255 bytes, each 0x66, the letter f. The 512 digits
    // in the list below make 256 bytes and are refused.
    EXPECT_EQ(decode_lan_repository_name("tmbr/" + std::string(510, '6')), std::string(255, 'f'));
    // These fail for an empty name, an odd digit count, characters that are no hex digits, excess
    // length, broken UTF-8, a prefix in capitals, no prefix, and raw bytes in place of hex.
    for (const std::string& name : std::vector<std::string>{"tmbr/", "tmbr/616", "tmbr/zz", "tmbr/6 ", std::string("tmbr/") + std::string(512, '6'),
                                   "tmbr/ff", "tmbr/c3", "TMBR/61", "61", "tmbr/\xc3\xa9"}) {
        EXPECT_EQ(decode_lan_repository_name(name), std::nullopt) << name;
    }
}

TEST_F(RegistryV2, PathsOutsideManifestsAndBlobsAreNotFound) {
    const std::string name = lan_name(testing::kRegistryTestRepository);
    const std::string digest = image->manifest_digest;
    // The targets go from unknown routes through malformed names and digests to well-formed
    // references that the store lacks. A digest is 71 characters, so substr(0, 70) leaves 63 hex
    // digits, one too few. The last target asks for an existing tag under another repository,
    // since a tag counts only within its own.
    for (const std::string& target : std::vector<std::string>{
             "/v2/_catalog", "/v2/" + name + "/tags/list", "/v2/tmbr/616/manifests/v1", "/v2/tmbr/zz/blobs/" + digest,
             "/v2/tmbr//manifests/v1", "/v2//manifests/v1", "/v2/" + name + "/manifests/",
             "/v2/" + name + "/manifests/sha256:" + std::string(63, 'a'),
             "/v2/" + name + "/manifests/sha256:" + std::string(65, 'a'),
             "/v2/" + name + "/blobs/SHA256:" + digest.substr(7), "/v2/" + name + "/blobs/" + digest.substr(0, 70),
             "/v2/" + name + "/blobs/sha256:" + std::string(64, 'g'),
             "/v2/" + name + "/manifests/v2-not-there", "/v2/" + name + "/blobs/sha256:" + std::string(64, '0'),
             "/v2/" + lan_name("docker.io/tamber/other") + "/manifests/v1",
         }) {
        // Sent with valid credentials, so NotFound cannot be an authentication refusal in
        // disguise.
        const auto answer = get(target);
        ASSERT_FALSE(answer.has_value()) << target;
        EXPECT_EQ(answer.error(), RegistryRefusal::NotFound) << target;
    }
}

TEST_F(RegistryV2, ManifestsByTagAndByDigestCarryTheirHeaders) {
    // Both references lead to the same stored manifest, so every header must agree. The digest
    // header matters most for the tag, where the client does not know the digest beforehand.
    for (const std::string& reference : {std::string("v1"), image->manifest_digest}) {
        const auto answer = get(image_path("manifests", reference));
        ASSERT_TRUE(answer.has_value()) << reference;
        EXPECT_EQ(answer->head.result(), http::status::ok);
        EXPECT_EQ(registry_header(*answer, "content-type"), "application/vnd.oci.image.manifest.v1+json");
        EXPECT_EQ(registry_header(*answer, "content-length"), std::to_string(image->manifest.size()));
        EXPECT_EQ(registry_header(*answer, "docker-content-digest"), image->manifest_digest);
        EXPECT_EQ(answer->head.body(), image->manifest);
        // A manifest travels in the response body itself; the blob pointer is only for streamed
        // content.
        EXPECT_EQ(answer->blob, nullptr);
    }
    const auto head = serve(http::verb::head, image_path("manifests", "v1"), good_registry_authorization());
    ASSERT_TRUE(head.has_value());
    // HEAD announces the length a GET would deliver although its own body is empty, so the length
    // cannot be taken from the body being sent.
    EXPECT_EQ(registry_header(*head, "content-length"), std::to_string(image->manifest.size()));
    EXPECT_EQ(registry_header(*head, "docker-content-digest"), image->manifest_digest);
    EXPECT_TRUE(head->head.body().empty());

    // By digest the repository is not consulted: any name that decodes serves it.
    const auto elsewhere = get("/v2/" + lan_name("x") + "/manifests/" + image->manifest_digest);
    ASSERT_TRUE(elsewhere.has_value());
    EXPECT_EQ(elsewhere->head.body(), image->manifest);
}

TEST_F(RegistryV2, ManifestsAreCappedAndTypedFromTheirOwnText) {
    // Two sizes one byte apart pin the limit as inclusive: kMaxManifestBytes is served and one
    // byte more is not.
    const std::string at_cap = containerd->ingest(std::string(kMaxManifestBytes, 'm'));
    const std::string over_cap = containerd->ingest(std::string(kMaxManifestBytes + 1, 'm'));
    // Valid JSON whose mediaType is a number, to show that the field is used only when it is a
    // string.
    const std::string numeric = containerd->ingest(R"({"mediaType":5,"schemaVersion":2})");
    const std::string named = containerd->ingest(R"({"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.v2+json"})");
    // An empty digest marks a failed ingest. It has to stop the test here, because a path ending
    // in "/manifests/" is NotFound anyway and would make the cap check below pass without testing
    // the cap.
    ASSERT_FALSE(at_cap.empty() || over_cap.empty() || numeric.empty() || named.empty());

    const auto whole = get(image_path("manifests", at_cap));
    ASSERT_TRUE(whole.has_value()) << "exactly the cap is served";
    EXPECT_EQ(whole->head.body().size(), kMaxManifestBytes);
    EXPECT_EQ(registry_header(*whole, "content-type"), kDefaultManifestMediaType) << "not JSON";
    // Too large means refused outright. A manifest cut at the cap would no longer match its
    // digest.
    EXPECT_EQ(refusal_of(get(image_path("manifests", over_cap))), RegistryRefusal::NotFound);

    const auto number = get(image_path("manifests", numeric));
    ASSERT_TRUE(number.has_value());
    EXPECT_EQ(registry_header(*number, "content-type"), kDefaultManifestMediaType);
    const auto docker = get(image_path("manifests", named));
    ASSERT_TRUE(docker.has_value());
    // The type is taken from the manifest's own text and replaces the default, so a Docker
    // manifest is not labelled as an OCI one.
    EXPECT_EQ(registry_header(*docker, "content-type"), "application/vnd.docker.distribution.manifest.v2+json");
}

TEST_F(RegistryV2, BlobsStreamWholeUnderAnyNameAndOnlyFromMoby) {
    auto head = serve(http::verb::head, image_path("blobs", image->layer_digest), good_registry_authorization());
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(registry_header(*head, "content-length"), std::to_string(image->layer.size()));
    EXPECT_EQ(registry_header(*head, "content-type"), "application/octet-stream");
    EXPECT_EQ(registry_header(*head, "docker-content-digest"), image->layer_digest);
    // HEAD must not hand out a body object, even though the announced length is that of the full
    // layer.
    EXPECT_EQ(head->blob, nullptr);

    // The name is not the repository of the test image: a blob is found by digest alone, provided
    // the name decodes.
    auto request = registry_request(http::verb::get, "/v2/" + lan_name("any/name") + "/blobs/" + image->layer_digest,
                                    good_registry_authorization());
    // The handler answers 200 with the full length. A client that asked for a range learns from
    // the status that it is getting the whole blob.
    request.set(http::field::range, "bytes=0-99");
    auto answer = runtime.run(serve_registry_v2(request.base(), context, testing::kRegistryDestNode));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->head.result(), http::status::ok) << "a range is not looked at";
    ASSERT_NE(answer->blob, nullptr);
    // The size must equal the announced length before streaming starts, since the body counts its
    // bytes against it.
    EXPECT_EQ(answer->blob->size(), image->layer.size());
    const std::string body = streamed(*answer->blob);
    // A plain equality inside EXPECT_TRUE avoids printing the layer when it differs.
    EXPECT_TRUE(body == image->layer) << "the whole blob, byte for byte";

    // Content of another namespace is not Docker's: every call names "moby".
    const std::string foreign = containerd->ingest("content of another namespace", "other");
    ASSERT_FALSE(foreign.empty());
    EXPECT_EQ(refusal_of(get(image_path("blobs", foreign))), RegistryRefusal::NotFound);
    // The counterpart to the refusal above: this content was also just ingested and has no tag
    // either, so the namespace is the only thing that decides.
    const std::string own = containerd->ingest("content of the moby namespace");
    EXPECT_TRUE(get(image_path("blobs", own)).has_value());
}

TEST_F(RegistryV2, AClientThatGoesAwayStopsTheRead) {
    auto answer = get(image_path("blobs", image->layer_digest));
    ASSERT_TRUE(answer.has_value() && answer->blob);
    // The writer fails on purpose, as a closed connection would, while containerd still has
    // content to give.
    StringBodyWriter writer(/*fail_at_chunk=*/1);
    auto done = runtime.run(answer->blob->write_to(writer));
    ASSERT_FALSE(done.has_value());
    // The body reports the client's departure in its own words, which keeps it apart from an error
    // on containerd's side.
    EXPECT_EQ(done.error(), "client went away");
    EXPECT_EQ(writer.chunks, 1u);
    // Fewer bytes than the layer holds shows that the failed write ended the loop instead of the
    // rest being read and dropped.
    EXPECT_LT(writer.body.size(), image->layer.size());
}

// containerd's side of a blob, scripted: replies of the given sizes, then an end or an error.
class ScriptedReplies final : public ContainerdReplyStream {
public:
    // The error, if there is one, comes only after all the sizes have been delivered, so a case
    // can place a failure behind bytes that were already sent.
    ScriptedReplies(std::vector<std::size_t> sizes, std::optional<std::string> error)
        : sizes_(std::move(sizes)), error_(std::move(error)) {}
    // Follows the three outcomes the body has to tell apart: true with a reply filled in, false at
    // a regular end, and an unexpected value for an error.
    boost::asio::awaitable<std::expected<bool, std::string>> next(std::string& reply) override {
        if (next_ < sizes_.size()) {
            protocol::protobuf::Writer writer;
            // The content bytes go in field 2, encoded as a message, so the body under test
            // decodes these replies as it would real ones.
            writer.string_field(2, std::string(sizes_[next_++], 'b'));
            reply = std::move(writer).take();
            co_return true;
        }
        if (error_) co_return std::unexpected(*error_);
        co_return false;
    }

private:
    std::vector<std::size_t> sizes_;
    std::optional<std::string> error_;
    std::size_t next_ = 0;
};

TEST(RegistryBlobBody, BytesAreCountedAgainstTheAnnouncedLength) {
    test_support::RunningRuntime runtime;
    // The body announces 10 bytes. With {4, 4, 4}, 8 are sent and the third reply would make 12,
    // so it is withheld whole and not cut to the 2 that still fit. With {4, 4} the stream ends at
    // 8, which must be an error too, or the client would wait for the missing 2.
    const struct {
        std::string name;
        std::vector<std::size_t> sizes;
        std::optional<std::string> error;
        bool ok;
        std::size_t written;
    } cases[] = {
        {"exact", {4, 4, 2}, std::nullopt, true, 10},
        {"empty replies are skipped", {0, 10, 0}, std::nullopt, true, 10},
        {"longer than announced", {4, 4, 4}, std::nullopt, false, 8},
        {"shorter than announced", {4, 4}, std::nullopt, false, 8},
        {"an error item", {4}, std::string("Internal error: disk"), false, 4},
    };
    for (const auto& entry : cases) {
        // Captured by reference in the pacing callback, so it has to be declared before the body
        // that holds the callback.
        std::size_t paced = 0;
        RegistryBlobBody body(nullptr, ContainerdContentStream(std::make_unique<ScriptedReplies>(entry.sizes, entry.error)),
                              10, 7, [&paced](std::size_t bytes, std::uint32_t cap) -> boost::asio::awaitable<void> {
                                  // 7 is the rate cap given to the body above; it must reach the
                                  // callback unchanged.
                                  EXPECT_EQ(cap, 7u);
                                  paced += bytes;
                                  co_return;
                              });
        StringBodyWriter writer;
        const auto done = runtime.run(body.write_to(writer));
        EXPECT_EQ(done.has_value(), entry.ok) << entry.name;
        EXPECT_EQ(writer.body.size(), entry.written) << entry.name << ": nothing past the announced length is sent";
        // Equality also shows that a withheld reply is not paced: in the case that runs too long
        // both counts stop at 8.
        EXPECT_EQ(paced, entry.written) << entry.name << ": every chunk sent was paced";
    }
}

// A size that cannot be announced is no blob: a zero length in front of a
// streamed body would hand the body's bytes to the client's next response.
TEST(RegistryV2StandIn, ABlobWithoutAUsableSizeIsNotFound) {
    test_support::RunningRuntime runtime;
    const RegistryContext context = testing::registry_test_context(&runtime.blocking());
    // A size of -5 arrives as a valid reply with an unusable number, while the empty text is a
    // reply that carries no info at all.
    const struct {
        std::string name;
        std::string info_reply;
    } cases[] = {
        {"negative size", testing::containerd_info_reply(-5)},
        {"no info", ""},
    };
    // No fixture manages the switch for this test, so it is turned on and off by hand.
    set_lan_registry_enabled(true);
    for (const auto& entry : cases) {
        testing::TempDir dir;
        const auto socket = dir / "containerd.sock";
        testing::ContainerdStandIn stand_in(socket, {{std::string(protocol::containerd::kContentInfoMethod), entry.info_reply},
                                                     {std::string(protocol::containerd::kContentReadMethod), ""}});
        // Without a listener the request would fail for a different reason, and NotFound would
        // prove nothing about the size.
        ASSERT_TRUE(stand_in.listening());
        testing::ScopedEnv env(std::string(kContainerdSocketVariable), socket.string());
        // Both methods must refuse: HEAD announces the size, and GET also streams behind it.
        for (const auto method : {http::verb::head, http::verb::get}) {
            // "61" decodes to "a" and the digest has its 64 hex digits, so the request passes the
            // routing checks and gets as far as asking containerd.
            const auto request = registry_request(method, "/v2/tmbr/61/blobs/sha256:" + std::string(64, 'a'),
                                                  good_registry_authorization());
            const auto answer = runtime.run(serve_registry_v2(request.base(), context, testing::kRegistryDestNode));
            ASSERT_FALSE(answer.has_value()) << entry.name;
            EXPECT_EQ(answer.error(), RegistryRefusal::NotFound) << entry.name;
        }
    }

    // The same stand-in with a usable size serves the blob, and a read that
    // runs past that size ends the body with an error instead of sending it.
    testing::TempDir dir;
    const auto socket = dir / "containerd.sock";
    protocol::protobuf::Writer chunk;
    // Four bytes of content against the size of 3 announced by the info reply below, which is the
    // smallest possible overrun.
    chunk.string_field(2, "abcd");
    testing::ContainerdStandIn stand_in(socket, {{std::string(protocol::containerd::kContentInfoMethod), testing::containerd_info_reply(3)},
                                                 {std::string(protocol::containerd::kContentReadMethod), std::move(chunk).take()}});
    testing::ScopedEnv env(std::string(kContainerdSocketVariable), socket.string());
    const auto request = registry_request(http::verb::get, "/v2/tmbr/61/blobs/sha256:" + std::string(64, 'a'),
                                          good_registry_authorization());
    auto answer = runtime.run(serve_registry_v2(request.base(), context, testing::kRegistryDestNode));
    ASSERT_TRUE(answer.has_value() && answer->blob);
    // The length comes from the info reply alone; nothing has been read yet, so the overrun can
    // only show while the body is written.
    EXPECT_EQ(answer->head[http::field::content_length], "3");
    StringBodyWriter writer;
    const auto streamed = runtime.run(answer->blob->write_to(writer));
    ASSERT_FALSE(streamed.has_value());
    EXPECT_EQ(streamed.error(), "blob runs past its announced 3 bytes");
    // The first chunk is already too long, so nothing of it is sent, not even the 3 bytes that
    // would have fitted.
    EXPECT_TRUE(writer.body.empty());
    set_lan_registry_enabled(false);
}

TEST(RegistryRefusals, AnswerWithTheGatewaysJsonErrors) {
    const auto request = registry_request(http::verb::get, "/v2/", "");
    // The refusal is passed in directly and the request is not judged again, so one request serves
    // for all three answers.
    const auto not_found = registry_refusal_response(RegistryRefusal::NotFound, request.base());
    EXPECT_EQ(not_found.result(), http::status::not_found);
    EXPECT_EQ(not_found.body(), R"({"error":{"message":"no such engine route","type":"gateway_error","code":"not_found"}})");
    EXPECT_EQ(not_found[http::field::content_type], "application/json");
    const auto denied = registry_refusal_response(RegistryRefusal::AuthRequired, request.base());
    EXPECT_EQ(denied.result(), http::status::unauthorized);
    // A 401 has to name the scheme. Registry clients probe /v2/ and use this challenge to learn
    // that they should send Basic credentials.
    EXPECT_EQ(denied[http::field::www_authenticate], "Basic realm=\"tmbr\"");
    EXPECT_EQ(denied.body(),
              R"({"error":{"message":"registry authentication required","type":"gateway_error","code":"unauthorized"}})");
    const auto method = registry_refusal_response(RegistryRefusal::MethodNotAllowed, request.base());
    EXPECT_EQ(method.result(), http::status::method_not_allowed);
    // The whole text is pinned, including the code, which a program can test without reading the
    // message.
    EXPECT_EQ(method.body(), R"({"error":{"message":"method not allowed","type":"gateway_error","code":"method_not_allowed"}})");
}

}  // namespace
}  // namespace tamber_worker::gateway
