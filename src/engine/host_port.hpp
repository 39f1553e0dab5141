// The host port an engine is published on: the first one from a start that
// nothing holds right now. The scan is not atomic with the engine's own bind;
// the launch retries when the engine finds its port taken after all.
#pragma once

#include <cstdint>
#include <optional>

namespace tamber_worker::engine {

// Where the scan of a recipe launch begins.
inline constexpr std::uint16_t kFirstEngineHostPort = 8001;
// How many ports one scan tries at most.
inline constexpr unsigned kHostPortScanWidth = 1000;

// The first of `start`, `start + 1`, ... below `start + 1000` (below 65535
// when that does not fit in 16 bits, so 65535 itself is never tried) on which
// a listening TCP socket can be bound on 0.0.0.0 with address reuse; the
// socket is closed at once. None when every one of them is taken.
[[nodiscard]] std::optional<std::uint16_t> find_free_host_port(std::uint16_t start);

}  // namespace tamber_worker::engine
