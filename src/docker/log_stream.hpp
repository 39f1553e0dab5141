// The log stream of a container without a TTY: the engine interleaves stdout
// and stderr in frames, each an 8-byte header (stream type, three zero bytes,
// the payload's length as a big-endian 32-bit number) and the payload.
#pragma once

#include <string>
#include <string_view>

namespace tamber_worker::docker {

// The Content-Type of a framed log stream; engines before API 1.42 send
// "application/vnd.docker.raw-stream" for framed and unframed streams alike.
inline constexpr std::string_view kMultiplexedStreamType = "application/vnd.docker.multiplexed-stream";

// The payloads of every frame, in order, without their headers. A last frame
// cut short gives what arrived of it (nothing of a header alone); bytes that do not start a frame (an
// unknown stream type or a header whose padding is not zero) end the framing,
// and the rest is kept as it is rather than lost.
[[nodiscard]] std::string demultiplex_log_stream(std::string_view bytes);

}  // namespace tamber_worker::docker
