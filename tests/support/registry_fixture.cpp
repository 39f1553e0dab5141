/*
 * Builds the credentials, requests and replies the registry tests use, and keeps one containerd
 * with one image for each suite. The grants and the context share the same token and source node,
 * so a grant made here matches the context made here. Suite setup fills the static pointers, each
 * test's SetUp checks them and names the socket in the environment, and suite teardown frees them.
 */
#include "support/registry_fixture.hpp"

#include <boost/asio/this_coro.hpp>

#include "gateway/containerd_client.hpp"
#include "protocol/envelope.hpp"
#include "protocol/protobuf_wire.hpp"
#include "support/registry_grants.hpp"
#include "util/hashing.hpp"

namespace tamber_worker::testing {

namespace http = boost::beast::http;

PrivateContainerd* RegistryContainerdSuite::containerd = nullptr;
TestOciImage* RegistryContainerdSuite::image = nullptr;

// Hex keeps the slashes and dots of a repository out of the name: "a/b" becomes "tmbr/612f62".
std::string lan_name(std::string_view repository) {
    return "tmbr/" + util::to_hex(std::span(reinterpret_cast<const unsigned char*>(repository.data()), repository.size()));
}

std::string registry_grant(std::string_view kind, std::string_view dest) {
    // In milliseconds: 3'600'000 is one hour from now.
    const auto expires = static_cast<std::uint64_t>(protocol::unix_now_ms()) + 3'600'000;
    return sign_grant(grant_payload(kRegistrySourceNode, dest, kind, expires), kRegistryDataToken);
}

gateway::RegistryContext registry_test_context(boost::asio::thread_pool* blocking) {
    gateway::RegistryContext context;
    context.data_token = [] { return std::optional<std::string>(kRegistryDataToken); };
    context.own_node_id = [] { return std::optional<std::string>(kRegistrySourceNode); };
    context.blocking = blocking;
    return context;
}

http::request<http::empty_body> registry_request(http::verb method, std::string target, std::string authorization) {
    http::request<http::empty_body> request(method, target, 11);
    if (!authorization.empty()) request.set(http::field::authorization, authorization);
    return request;
}

std::string containerd_info_reply(std::int64_t size) {
    protocol::protobuf::Writer info;
    info.int64_field(2, size);
    protocol::protobuf::Writer reply;
    // A nested protobuf message is encoded like a string, as a length and its bytes, so
    // string_field can carry it.
    reply.string_field(1, std::move(info).take());
    return std::move(reply).take();
}

std::string good_registry_authorization() { return basic_authorization("registry", registry_grant()); }

boost::asio::awaitable<std::expected<void, std::string>> StringBodyWriter::write(std::string_view chunk) {
    // Tested before storing: with fail_at_chunk 2, two chunks are kept and the third is refused.
    if (chunks >= fail_at_chunk_) co_return std::unexpected(std::string("client went away"));
    ++chunks;
    body.append(chunk);
    co_return std::expected<void, std::string>();
}

void RegistryContainerdSuite::SetUpTestSuite() {
    containerd = new PrivateContainerd();
    // `image` stays null here, which is why SetUp must test the skip reason before it reads the
    // image.
    if (!containerd->skip_reason().empty()) return;
    image = new TestOciImage(containerd->import_image(std::string(kRegistryTestRepository) + ":v1", 3 * 1024 * 1024 + 17));
}

void RegistryContainerdSuite::TearDownTestSuite() {
    delete image;
    image = nullptr;
    delete containerd;
    containerd = nullptr;
}

void RegistryContainerdSuite::SetUp() {
    if (!containerd->skip_reason().empty()) GTEST_SKIP() << containerd->skip_reason();
    ASSERT_FALSE(image->name.empty()) << "the test image could not be imported";
    // Made anew for each test and held by the test object, so it lasts through the test body.
    env_ = std::make_unique<ScopedEnv>(std::string(gateway::kContainerdSocketVariable), containerd->socket().string());
}

}  // namespace tamber_worker::testing
