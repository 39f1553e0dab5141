// The serialized head of an HTTP message, appended to a buffer of the
// caller's, so that it goes out together with what follows it in one write.
#pragma once

#include <string>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>

namespace tamber_worker::gateway::detail {

// Appends the head of `message` (start line and fields) to `out`.
template <bool IsRequest, class Body, class Fields>
void append_head(std::string& out, boost::beast::http::message<IsRequest, Body, Fields>& message) {
    namespace beast = boost::beast;
    beast::http::serializer<IsRequest, Body, Fields> serializer{message};
    serializer.split(true);
    beast::error_code error;
    while (!error && !serializer.is_header_done()) {
        serializer.next(error, [&out, &serializer](beast::error_code&, const auto& buffers) {
            for (const auto piece : beast::buffers_range_ref(buffers)) {
                out.append(static_cast<const char*>(piece.data()), piece.size());
            }
            serializer.consume(beast::buffer_bytes(buffers));
        });
    }
}

}  // namespace tamber_worker::gateway::detail
