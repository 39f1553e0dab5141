// The admission figures of both listeners as the gateway serves them on
// "/metrics", in the text exposition format engines and scrapers use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "gateway/admission.hpp"
#include "gateway/http_message.hpp"

namespace tamber_worker::gateway {

struct NamedListener {
    // The `listener` label: "data_gateway", "model_transfer".
    std::string_view name;
    ListenerLimits limits;
};

// Gauges (active, let in, on their way in, the limits) and counters
// (evicted, refused) of each listener, one series per listener.
[[nodiscard]] std::string listener_metrics_text(const std::vector<NamedListener>& listeners);

// `200` with that text.
[[nodiscard]] HttpResponse listener_metrics_response(const std::vector<NamedListener>& listeners);

}  // namespace tamber_worker::gateway
