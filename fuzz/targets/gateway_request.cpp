// What a LAN peer sends to the worker's HTTP listeners, over a real loopback
// connection to the real request service: the head through its parser, then
// the model transfer listener's handler (transfer grant, percent-decoded file
// path below the grant's snapshot, Range header) or the data gateway's router
// (tokens, metrics paths, "/engine/{port}/…", the registry's "/v2/" names).
// A third listener routes with a data token no input can hold, so whatever
// it relays got through on the metrics-scrape token: its stand-in engine
// checks that each such request is a GET of a metrics path as an engine
// reading the target as a URI sees it.
// The Range reader is also driven alone, where its arithmetic can be checked,
// and so is the reader of a client certificate's node id.
//
// The fuzzer cannot sign a grant, so the request's text may hold placeholders
// the target replaces before sending: "GRANT" by a valid models grant for the
// scratch repository and "RBASIC" by Basic credentials of a valid registry
// grant. A scratch cache holds the repository, with files that lie outside it
// ("OUTSIDE-REPOSITORY") and one link that leads there: no answer may ever
// carry those bytes, and a partial answer carries exactly the range it names.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "cache/hub_layout.hpp"
#include "core/process_state.hpp"
#include "engine/routes.hpp"
#include "fuzz_support.hpp"
#include "gateway/data_gateway.hpp"
#include "gateway/engine_relay.hpp"
#include "gateway/http_server.hpp"
#include "gateway/peer_files.hpp"
#include "gateway/registry_route.hpp"
#include "gateway/registry_v2.hpp"
#include "loopback_client.hpp"
#include "tls/openssl.hpp"
#include "util/utf8.hpp"

namespace tamber_worker::fuzz {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;

constexpr std::string_view kGrantKey = "fuzz-grant-key";
constexpr std::string_view kSourceNode = "node-source";
constexpr std::string_view kRevision = "0123456789abcdef0123456789abcdef01234567";
constexpr std::string_view kOutside = "OUTSIDE-REPOSITORY";
// What the snapshot serves: its two files and the blob its link leads to.
constexpr std::string_view kConfig = R"({"model_type":"fuzz"})";
constexpr std::string_view kWeights = "0123456789abcdefghij";
constexpr std::string_view kBlob = "BLOB-CONTENT";
// Requests are cut to this size: the heads are what is fuzzed here.
constexpr std::size_t kRequestRead = 16 * 1024;
// The engine port the relay knows.
constexpr std::uint16_t kEnginePort = 8000;

std::string base64url(std::string_view bytes) {
    std::string text = tls::base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    while (!text.empty() && text.back() == '=') text.pop_back();
    for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return text;
}

std::string signed_grant(std::string_view payload) {
    const std::string segment = base64url(payload);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_sha256(), kGrantKey.data(), static_cast<int>(kGrantKey.size()),
         reinterpret_cast<const unsigned char*>(segment.data()), segment.size(), mac, &size);
    return segment + "." + base64url(std::string_view(reinterpret_cast<const char*>(mac), size));
}

void write_file(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    require(fd >= 0 && util::write_all(fd, content), "the scratch cache is written");
    ::close(fd);
}

// The scratch cache: a repository with a snapshot whose files are a plain
// file, a hub-style link into the repository's blobs, and a link that leaves
// the repository; secrets beside the snapshot and beside the repository.
fs::path make_cache() {
    const fs::path root = scratch_dir() / "cache";
    const fs::path repository = cache::hub_repo_dir(root, "owner/model");
    const fs::path snapshot = repository / "snapshots" / kRevision;
    write_file(snapshot / "config.json", kConfig);
    write_file(snapshot / "sub dir" / "weights.bin", kWeights);
    write_file(repository / "blobs" / "0a1b2c", kBlob);
    write_file(repository / "refs" / "main", kRevision);
    write_file(root / "secret.txt", kOutside);
    write_file(scratch_dir() / "secret.txt", kOutside);
    fs::create_symlink("../../blobs/0a1b2c", snapshot / "model.safetensors");
    fs::create_symlink("../../../../secret.txt", snapshot / "escape.bin");
    fs::create_symlink("/etc/hostname", snapshot / "absolute.bin");
    const fs::path manifest = scratch_dir() / "manifest.json";
    write_file(manifest, fmt::format(R"({{"image":"img","dataRoot":"/data","cacheDisks":[{{"hostPath":"{}","budgetGb":1}}],)"
                                     R"("peerServe":{{"enabled":true,"maxSessions":2}}}})",
                                     root.string()));
    return manifest;
}

// Where the relay's requests end: no connection to anything, an empty answer.
// With `scrape_only`, every request that arrives must be one the metrics-scrape
// token may make.
class StandInEngine final : public gateway::UpstreamClient {
public:
    explicit StandInEngine(bool scrape_only) : scrape_only_(scrape_only) {}

    asio::awaitable<std::expected<gateway::UpstreamResponse, std::string>> send(
        gateway::UpstreamRequest request) override {
        if (scrape_only_) require_metrics_read(request);
        gateway::UpstreamResponse response;
        response.status = 200;
        co_return response;
    }

private:
    static void require_metrics_read(const gateway::UpstreamRequest& request) {
        require(request.method == "GET", "the scrape token only reads");
        const auto target = boost::urls::parse_origin_form(request.target);
        require(target.has_value(), "the engine is sent a path and query, nothing else");
        std::string last;
        for (std::string segment : target->segments()) {
            require(segment != "." && segment != "..", "the scrape token reaches no dot segment");
            require(segment.find_first_of("/\\;") == std::string::npos, "the scrape token's path segments are plain");
            last = std::move(segment);
        }
        require(last == "metrics", "the scrape token reaches only a metrics path");
    }

    bool scrape_only_;
};

// A data token that no input can hold.
std::string unguessable_token() {
    unsigned char bytes[32];
    require(RAND_bytes(bytes, sizeof bytes) == 1, "random bytes are at hand");
    return base64url(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

template <class Handler>
asio::awaitable<void> accept_forever(asio::ip::tcp::acceptor& acceptor, Handler handler) {
    const gateway::HttpServeOptions options{.header_timeout = std::chrono::seconds(2),
                                            .body_idle_timeout = std::chrono::seconds(2),
                                            .write_stall_timeout = std::chrono::seconds(2)};
    for (;;) {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        asio::co_spawn(acceptor.get_executor(), gateway::serve_http_plain(std::move(socket), options, handler),
                       asio::detached);
    }
}

struct Listeners {
    asio::io_context io;
    asio::thread_pool blocking{2};
    asio::ip::tcp::acceptor transfer{io, {asio::ip::make_address("127.0.0.1"), 0}};
    asio::ip::tcp::acceptor gateway{io, {asio::ip::make_address("127.0.0.1"), 0}};
    asio::ip::tcp::acceptor scrape{io, {asio::ip::make_address("127.0.0.1"), 0}};
    std::string models_grant;
    std::string registry_basic;

    Listeners() {
        const fs::path manifest = make_cache();
        const auto node = std::make_shared<gateway::CredentialCell<std::string>>(std::string(kSourceNode));
        const auto key = std::make_shared<gateway::CredentialCell<std::string>>(std::string(kGrantKey));

        auto peer_files = std::make_shared<gateway::ModelTransferContext>();
        peer_files->manifest_path = manifest;
        peer_files->transfer_token = key;
        peer_files->source_node_id = node;
        peer_files->blocking = &blocking;

        auto routes = std::make_shared<gateway::GatewayContext>();
        routes->manifest_path = manifest;
        routes->data_token = key;
        routes->metrics_scrape_token =
            std::make_shared<gateway::CredentialCell<std::optional<std::string>>>(std::string("SCRAPE-TOKEN"));
        routes->upstream = std::make_shared<StandInEngine>(false);
        routes->source_node_id = node;
        routes->registry = gateway::make_lan_registry_route();
        routes->blocking = &blocking;
        gateway::set_lan_registry_enabled(true);

        auto scrape_routes = std::make_shared<gateway::GatewayContext>(*routes);
        scrape_routes->data_token = std::make_shared<gateway::CredentialCell<std::string>>(unguessable_token());
        scrape_routes->upstream = std::make_shared<StandInEngine>(true);
        scrape_routes->registry = nullptr;

        engine::lock_engine_routes().insert(kEnginePort, {"fuzz-engine", "127.0.0.1"});
        // The controller has said no inference runs: the route alone would
        // hold every file body back as inference at work.
        core::inference_pressure_state().active = false;
        core::inference_pressure_state().set = true;

        constexpr std::string_view kFarFuture = "4102444800000";
        models_grant = signed_grant(fmt::format(
            R"({{"sourceNodeId":"{}","destNodeId":"node-dest","kind":"models","hfRepo":"owner/model",)"
            R"("revision":"{}","expiresAt":{}}})",
            kSourceNode, kRevision, kFarFuture));
        const std::string credentials = "registry:" + signed_grant(fmt::format(
            R"({{"sourceNodeId":"{}","destNodeId":"node-dest","kind":"registry","expiresAt":{}}})", kSourceNode,
            kFarFuture));
        registry_basic = "Basic " + tls::base64_encode(reinterpret_cast<const unsigned char*>(credentials.data()),
                                                       credentials.size());

        gateway::RequestHandler serve_files = [peer_files](gateway::HttpRequest request) {
            return gateway::serve_peer_file(std::move(request), peer_files);
        };
        // As a client that presented the certificate of the grants' destination.
        gateway::RequestHandler route = [routes](gateway::HttpRequest request) {
            return gateway::route_gateway_request(std::move(request), routes, std::string("node-dest"));
        };
        asio::co_spawn(io, accept_forever(transfer, serve_files), asio::detached);
        asio::co_spawn(io, accept_forever(gateway, route), asio::detached);
        gateway::RequestHandler scrape_route = [scrape_routes](gateway::HttpRequest request) {
            return gateway::route_gateway_request(std::move(request), scrape_routes, std::string("node-dest"));
        };
        asio::co_spawn(io, accept_forever(scrape, scrape_route), asio::detached);
        std::thread([this] { io.run(); }).detach();
    }

    // The request with its placeholders replaced (registry credentials first:
    // their name holds no "GRANT").
    [[nodiscard]] std::string request_text(std::string_view input) const {
        std::string text(input.substr(0, kRequestRead));
        for (const auto& [placeholder, value] :
             {std::pair<std::string_view, const std::string&>{"RBASIC", registry_basic}, {"GRANT", models_grant}}) {
            for (std::size_t at = text.find(placeholder); at != std::string::npos;
                 at = text.find(placeholder, at + value.size())) {
                text.replace(at, placeholder.size(), value);
            }
        }
        return text;
    }
};

// A partial answer (the first of the connection) announces the range it
// carries, and carries exactly those bytes of one of the served files.
void check_partial_answer(std::string_view received) {
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    boost::system::error_code error;
    parser.put(asio::buffer(received.data(), received.size()), error);
    if (error || !parser.is_done() || parser.get().result_int() != 206) return;
    const auto& response = parser.get();
    unsigned long long first = 0;
    unsigned long long last = 0;
    unsigned long long size = 0;
    const std::string range(response[http::field::content_range]);
    require(std::sscanf(range.c_str(), "bytes %llu-%llu/%llu", &first, &last, &size) == 3,
            "a partial answer names its range");
    require(first <= last && last < size, "the range lies within the file");
    const std::string& body = response.body();
    require(body.size() == last - first + 1, "the body is the whole range");
    require(std::ranges::any_of(std::array{kConfig, kWeights, kBlob},
                                [&](std::string_view file) {
                                    return file.size() == size && file.substr(first, body.size()) == body;
                                }),
            "the body is those bytes of a served file");
}

void answer(std::uint16_t port, const Listeners& listeners, std::string_view input) {
    const std::string received = round_trip(port, listeners.request_text(input));
    if (received.empty()) return;
    if (!received.starts_with("HTTP/")) std::fprintf(stderr, "received: %s\n", received.c_str());
    require(received.starts_with("HTTP/"), "every answer is an HTTP response");
    require(received.find(kOutside) == std::string::npos, "nothing outside the repository is ever served");
    check_partial_answer(received);
}

void byte_range(std::string_view input) {
    // The file size travels in the first 8 bytes, so that edge sizes are reached.
    std::uint64_t size = 0;
    for (std::size_t i = 0; i < 8 && i < input.size(); ++i) size = (size << 8) | static_cast<unsigned char>(input[i]);
    input.remove_prefix(std::min<std::size_t>(8, input.size()));
    const auto range = gateway::parse_byte_range(input, size);
    if (!range) return;
    require(range->first <= range->last, "a range ends after it begins");
    require(range->last < size, "a range lies within the file");
}

// The node id of a client certificate, as the data gateway reads it from
// the certificate's worker URIs.
void certificate(std::string_view der) {
    const auto node = gateway::peer_node_id_from_certificate(reinterpret_cast<const unsigned char*>(der.data()),
                                                             der.size());
    if (!node) return;
    require(!node->empty() && util::is_valid_utf8(*node), "a node id is UTF-8 text");
    require(node->find_first_of("/\\") == std::string::npos, "a node id names no path");
}

}  // namespace
}  // namespace tamber_worker::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tamber_worker;
    static fuzz::Listeners* const listeners = new fuzz::Listeners();
    const auto [index, input] = fuzz::choose(fuzz::as_text(data, size), 5);
    switch (index) {
        case 0: fuzz::answer(listeners->transfer.local_endpoint().port(), *listeners, input); break;
        case 1: fuzz::answer(listeners->gateway.local_endpoint().port(), *listeners, input); break;
        case 2: fuzz::byte_range(input); break;
        case 3: fuzz::certificate(input); break;
        default: fuzz::answer(listeners->scrape.local_endpoint().port(), *listeners, input); break;
    }
    return 0;
}
