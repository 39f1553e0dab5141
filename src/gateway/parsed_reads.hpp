// Reading an HTTP message into a Beast parser with nothing between the
// parser and the connection's reads: what the I/O library's composed reads
// do in several layers of operations, for every read, is a loop here.
#pragma once

#include <cstddef>

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>

namespace tamber_worker::gateway::detail {

// How much of a message a read waits for: its head, or all of it (or, with
// a buffer body, until the body's buffer is full: http::error::need_buffer).
enum class ReadUntil { head, message };

// Hands what `buffer` holds to `parser`. True when the parser got as far as
// `until`, or failed (`error`); false when it needs more bytes.
template <class Parser>
bool parse_buffered(boost::beast::flat_buffer& buffer, Parser& parser, ReadUntil until,
                    boost::beast::error_code& error) {
    namespace http = boost::beast::http;
    for (;;) {
        if (until == ReadUntil::head ? parser.is_header_done() : parser.is_done()) return true;
        if (buffer.size() == 0) return false;
        const std::size_t used = parser.put(buffer.data(), error);
        buffer.consume(used);
        if (error == http::error::need_more) {
            error = {};
            return false;
        }
        if (error) return true;
        if (used == 0) return false;
    }
}

// What the end of the connection means for the message being read: its end
// (a body that lasts until then), or http::error::end_of_stream when nothing
// of it came, or Beast's error for a message cut short.
template <class Parser>
boost::beast::error_code end_of_connection(Parser& parser) {
    if (!parser.got_some()) return boost::beast::http::error::end_of_stream;
    boost::beast::error_code error;
    parser.put_eof(error);
    return error;
}

// The room a read into `buffer` is given (0: the buffer is full).
inline std::size_t read_room(boost::beast::flat_buffer& buffer) { return boost::beast::read_size(buffer, 65536); }

}  // namespace tamber_worker::gateway::detail
