/*
 * Adapts the registry to the gateway's handler interface. The route rebuilds a Beast header from
 * the gateway request, fills a RegistryContext with callbacks onto the gateway's credentials,
 * admission and pacing, awaits serve_registry_v2 and turns its answer or refusal into an
 * HttpResponse. A manifest or an error travels as a body in memory, a blob as a stream that is
 * pulled after the route has returned, so the stream must own whatever it still needs by then.
 */
#include "gateway/registry_route.hpp"

#include <string>
#include <utility>

#include <boost/beast/http/message.hpp>

#include "gateway/peer_files.hpp"
#include "gateway/registry_v2.hpp"

namespace tamber_worker::gateway {
namespace {

namespace http = boost::beast::http;

// Hands the blob to the gateway's pull-based writer one chunk at a time.
class RegistryBlobStream final : public ResponseBody {
public:
    explicit RegistryBlobStream(std::unique_ptr<RegistryBlobBody> blob) : blob_(std::move(blob)) {}

    boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() override {
        auto chunk = blob_->next_chunk();
        co_return co_await std::move(chunk);
    }

    // containerd's replies go out from the memory they were received in.
    [[nodiscard]] bool has_pieces() const override { return true; }
    boost::asio::awaitable<std::expected<std::optional<BytePieces>, std::string>> next_pieces() override {
        auto chunk = blob_->next_pieces();
        co_return co_await std::move(chunk);
    }

private:
    std::unique_ptr<RegistryBlobBody> blob_;
};

// A missing cell, an unset value and an empty string all give nothing, which the registry's
// credential check treats as a refusal.
std::optional<std::string> cell_text(const std::shared_ptr<CredentialCell<std::string>>& cell) {
    if (cell == nullptr) return std::nullopt;
    const auto value = cell->load();
    if (value == nullptr || value->empty()) return std::nullopt;
    return *value;
}

HttpResponse to_gateway_response(http::response<http::string_body> head, std::unique_ptr<RegistryBlobBody> blob) {
    HttpResponse response;
    response.status = head.result_int();
    for (const auto& field : head) {
        response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    if (blob != nullptr) {
        // The size is read before the blob is moved into its stream; after the move the pointer
        // would be null.
        response.stream_length = blob->size();
        response.stream = std::make_unique<RegistryBlobStream>(std::move(blob));
    } else {
        // A HEAD answer also comes through here: its body is empty, while the Content-Length
        // copied above still announces the full size.
        response.body = std::move(head.body());
    }
    return response;
}

class LanRegistryRoute final : public RegistryHandler {
public:
    boost::asio::awaitable<HttpResponse> serve(HttpRequest request, std::shared_ptr<const GatewayContext> context,
                                               std::optional<std::string> peer_node_id) override {
        // Just the method, the target and Authorization are carried over; the HTTP version keeps
        // Beast's default of 1.1.
        http::request_header<> header;
        header.method_string(request.method);
        header.target(request.target);
        if (const auto authorization = request.header("Authorization")) {
            header.set(http::field::authorization, *authorization);
        }

        RegistryContext registry;
        // Both credentials are loaded when the registry asks for them, so a replaced value counts
        // from the next request on.
        registry.data_token = [context] { return cell_text(context->data_token); };
        registry.own_node_id = [context] { return cell_text(context->source_node_id); };
        // The grant passed only for the node it names, the peer's own.
        // A pull that finds every place it may take busy with another's
        // request in flight waits for one, as a scrape does.
        registry.let_in = [admission = request.admission,
                           holder = "registry grant " + peer_node_id.value_or("")]() -> boost::asio::awaitable<bool> {
            if (admission == nullptr) co_return true;
            switch (admission->let_in_or_wait(LetInCredential::other, holder)) {
                case LetInAnswer::granted: co_return true;
                case LetInAnswer::refused: co_return false;
                case LetInAnswer::waits: break;
            }
            auto waiting = admission->let_in_waited();
            co_return co_await std::move(waiting);
        };
        registry.manifest_path = context->manifest_path;
        registry.blocking = context->blocking;
        // The callback shares ownership of the pacing cell because the blob body keeps calling it
        // after this coroutine has finished.
        registry.pace_chunk = [pacing = context->pacing](std::size_t bytes,
                                                         std::uint32_t cap) -> boost::asio::awaitable<void> {
            auto step = stream_peer_file_body(*pacing, bytes, cap);
            co_await std::move(step);
        };

        std::optional<std::string_view> peer;
        // The view points into the parameter held by this coroutine's frame, which outlives the
        // awaited registry call.
        if (peer_node_id) peer = *peer_node_id;
        auto served = serve_registry_v2(header, registry, peer);
        auto result = co_await std::move(served);
        if (!result) co_return to_gateway_response(registry_refusal_response(result.error(), header), nullptr);
        co_return to_gateway_response(std::move(result->head), std::move(result->blob));
    }
};

}  // namespace

std::shared_ptr<RegistryHandler> make_lan_registry_route() { return std::make_shared<LanRegistryRoute>(); }

}  // namespace tamber_worker::gateway
