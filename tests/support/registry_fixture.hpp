// What the registry tests share: one private containerd per test suite with
// a test image in "moby", the socket named through TMBR_CONTAINERD_SOCKET,
// and the request, credential and body helpers of the registry handler.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "gateway/registry_v2.hpp"
#include "support/config_fixtures.hpp"
#include "support/private_containerd.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::testing {

inline constexpr std::string_view kRegistryDataToken = "registry-data-token";
inline constexpr std::string_view kRegistrySourceNode = "node-source";
inline constexpr std::string_view kRegistryDestNode = "node-dest";
// The repository of the test image as the Docker Engine records it.
inline constexpr std::string_view kRegistryTestRepository = "docker.io/tamber/regtest";

// "tmbr/" and the hex of the repository.
[[nodiscard]] std::string lan_name(std::string_view repository);

// A valid registry grant for the destination node, an hour long.
[[nodiscard]] std::string registry_grant(std::string_view kind = "registry",
                                         std::string_view dest = kRegistryDestNode);

// The registry context of a source worker with the test credentials.
[[nodiscard]] gateway::RegistryContext registry_test_context(boost::asio::thread_pool* blocking = nullptr);

// A request with the given method and target, with Basic credentials unless
// `authorization` is empty.
[[nodiscard]] boost::beast::http::request<boost::beast::http::empty_body> registry_request(
    boost::beast::http::verb method, std::string target, std::string authorization);

// A Content/Info reply (protobuf) announcing a content of `size` bytes.
[[nodiscard]] std::string containerd_info_reply(std::int64_t size);

// The Basic credentials of a valid registry grant.
[[nodiscard]] std::string good_registry_authorization();

// Collects a streamed body; fails from the given chunk on (a client gone).
class StringBodyWriter final : public gateway::BodyWriter {
public:
    explicit StringBodyWriter(std::size_t fail_at_chunk = SIZE_MAX) : fail_at_chunk_(fail_at_chunk) {}
    boost::asio::awaitable<std::expected<void, std::string>> write(std::string_view chunk) override;

    std::string body;
    std::size_t chunks = 0;

private:
    std::size_t fail_at_chunk_;
};

// One containerd and its test image for a whole suite.
class RegistryContainerdSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    static PrivateContainerd* containerd;
    static TestOciImage* image;
    std::unique_ptr<ScopedEnv> env_;
};

}  // namespace tamber_worker::testing
