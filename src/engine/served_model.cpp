/*
 * Asks a started engine for its model list over HTTP and takes the first model's id from the
 * reply. The probe makes the request and passes the body to the parser; failures at either step
 * collapse into an empty optional, so the caller cannot tell a refused connection from an odd
 * body.
 */
#include "engine/served_model.hpp"

#include "engine/engine_http.hpp"
#include "util/json.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::engine {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kModelListPath = "/v1/models";

}  // namespace

std::optional<std::string> served_model_name_from_body(std::string_view body) {
    const auto parsed = json::parse(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto data = parsed->find("data");
    // The emptiness test has to come before front(), which is undefined on an empty array.
    if (data == parsed->end() || !data->is_array() || data->empty()) return std::nullopt;
    const json::Value& first = data->front();
    if (!first.is_object()) return std::nullopt;
    const auto id = first.find("id");
    if (id == first.end() || !id->is_string()) return std::nullopt;
    return id->get<std::string>();
}

asio::awaitable<std::optional<std::string>> probe_served_model_name(std::string host, std::uint16_t port,
                                                                    std::chrono::steady_clock::duration timeout) {
    // The time-out becomes an absolute deadline here, before the request is awaited.
    auto asking = engine_http_get(std::move(host), port, std::string(kModelListPath),
                                  std::chrono::steady_clock::now() + timeout, kMaxModelListBytes);
    auto reply = co_await std::move(asking);
    if (!reply || reply->status < 200 || reply->status > 299) co_return std::nullopt;
    co_return served_model_name_from_body(reply->body);
}

}  // namespace tamber_worker::engine
