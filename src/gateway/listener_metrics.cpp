/*
 * Renders a table of metric families as text, each row pairing a name, type and help line with a
 * function that reads its figure from a listener's limits. The renderer walks families outside and
 * listeners inside, because the format wants a family's samples together under its HELP and TYPE
 * lines. Figures are read one after another at each call, so two of them in one answer may differ
 * by connections that came or went between the reads.
 */
#include "gateway/listener_metrics.hpp"

#include <cstdint>
#include <functional>

#include <fmt/format.h>

namespace tamber_worker::gateway {

namespace {

// The views don't own their text, so a row needs strings that outlive the table, as the literals
// below do.
struct Family {
    std::string_view name;
    std::string_view type;
    std::string_view help;
    std::function<std::uint64_t(const ListenerLimits&)> value;
};

// Without a pool the figure is 0, so the listener keeps its series; its let-in limit still shows
// max_connections, which is read without the pool.
std::uint64_t pool_figure(const ListenerLimits& limits, std::size_t (AdmissionPool::*figure)() const) {
    return limits.pool ? static_cast<std::uint64_t>(((*limits.pool).*figure)()) : 0;
}

// Serves gauges too: active_connections is read through it.
std::uint64_t counter(const ListenerLimits& limits, std::atomic<std::uint64_t> ListenerCounters::*figure) {
    return limits.counters ? ((*limits.counters).*figure).load() : 0;
}

// Built once, at the first call, and only read afterwards; the rows' order is the output's order.
const std::vector<Family>& families() {
    static const std::vector<Family> all = {
        {"tamber_listener_connections_active", "gauge",
         "Connections admitted and not ended, on their way in or let in.",
         [](const ListenerLimits& limits) { return counter(limits, &ListenerCounters::active_connections); }},
        {"tamber_listener_connections_let_in", "gauge",
         "Connections a request with a valid credential let in.",
         [](const ListenerLimits& limits) { return pool_figure(limits, &AdmissionPool::let_in_count); }},
        {"tamber_listener_connections_on_their_way_in", "gauge",
         "Connections in their TLS handshake, waiting for a request head, or with no credential yet.",
         [](const ListenerLimits& limits) { return pool_figure(limits, &AdmissionPool::on_the_way_count); }},
        {"tamber_listener_let_in_limit", "gauge", "Connections let in at most at once.",
         [](const ListenerLimits& limits) { return static_cast<std::uint64_t>(limits.max_connections); }},
        {"tamber_listener_reserved_for_data_token", "gauge",
         "Places of the let-in limit that only connections let in by the data token take.",
         [](const ListenerLimits& limits) { return pool_figure(limits, &AdmissionPool::reserved_for_data_token); }},
        {"tamber_listener_on_their_way_in_limit", "gauge",
         "Places for connections on their way in; beyond them a new connection takes another's place.",
         [](const ListenerLimits& limits) { return pool_figure(limits, &AdmissionPool::on_the_way_limit); }},
        {"tamber_listener_evicted_connections_total", "counter",
         "Connections on their way in closed to make room for a new one.",
         [](const ListenerLimits& limits) { return counter(limits, &ListenerCounters::evicted_connections); }},
        {"tamber_listener_refused_connections_total", "counter",
         "Connections refused: closed when accepted with no place free, or answered 503 when a credentialed "
         "request came over the let-in limit.",
         [](const ListenerLimits& limits) { return counter(limits, &ListenerCounters::rejected_connections); }},
    };
    return all;
}

}  // namespace

std::string listener_metrics_text(const std::vector<NamedListener>& listeners) {
    std::string text;
    for (const Family& family : families()) {
        fmt::format_to(std::back_inserter(text), "# HELP {} {}\n# TYPE {} {}\n", family.name, family.help, family.name,
                       family.type);
        for (const NamedListener& listener : listeners) {
            // Doubled braces print as single ones: a figure of 3 gives
            // name{listener="data_gateway"} 3. The listener's name goes in unescaped, so it must
            // hold no quote, backslash or newline.
            fmt::format_to(std::back_inserter(text), "{}{{listener=\"{}\"}} {}\n", family.name, listener.name,
                           family.value(listener.limits));
        }
    }
    return text;
}

// The status stays at HttpResponse's default, on which the promised 200 rests.
HttpResponse listener_metrics_response(const std::vector<NamedListener>& listeners) {
    HttpResponse response;
    response.headers.emplace_back("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    response.body = listener_metrics_text(listeners);
    return response;
}

}  // namespace tamber_worker::gateway
