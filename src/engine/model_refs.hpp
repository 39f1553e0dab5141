// Which cached models the running engines use, under the node's engine runtime.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "router/module.hpp"

namespace tamber_worker::engine {

// One text per running engine that names its model: the process workloads'
// under the process runtime, else the managed engine containers'. Fails with
// the reason when they cannot all be listed (the Docker socket missing is a
// capability error); callers that would remove models must then remove none.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<std::string>, router::CommandError>>
running_engine_model_refs();

}  // namespace tamber_worker::engine
