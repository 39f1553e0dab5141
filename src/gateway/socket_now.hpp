// A send that does not wait: what the socket takes at once goes out from the
// calling code, and only a rest it refused is left to an asynchronous write.
// Most answers fit a socket's send buffer whole; written so, they cost one
// system call and no completion to be queued, run and resumed from.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <span>

#include <sys/uio.h>

#include <boost/beast/core/buffers_range.hpp>

namespace tamber_worker::gateway::detail {

// The bytes of `pieces` the socket took without waiting (0 when it takes
// none now), or the error (errno) after which the connection must end.
[[nodiscard]] std::expected<std::size_t, int> send_now(int socket, std::span<const iovec> pieces);

// The same for a buffer sequence; at most 16 of its pieces in one go.
template <class Buffers>
[[nodiscard]] std::expected<std::size_t, int> send_now(int socket, const Buffers& buffers) {
    std::array<iovec, 16> pieces{};
    std::size_t count = 0;
    for (const auto piece : boost::beast::buffers_range_ref(buffers)) {
        if (piece.size() == 0) continue;
        if (count == pieces.size()) break;
        pieces[count++] = {const_cast<void*>(piece.data()), piece.size()};
    }
    if (count == 0) return 0;
    return send_now(socket, std::span<const iovec>(pieces.data(), count));
}

}  // namespace tamber_worker::gateway::detail
