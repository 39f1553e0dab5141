// The serialized head of an HTTP message, appended to a buffer of the
// caller's, so that it goes out together with what follows it in one write;
// and the arena the header fields of such heads are kept in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <string>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>

#include "gateway/http_message.hpp"

namespace tamber_worker::gateway::detail {

using ArenaAllocator = std::pmr::polymorphic_allocator<char>;
// Header fields whose memory comes from a `HeadArena`.
using ArenaFields = boost::beast::http::basic_fields<ArenaAllocator>;

// Where the fields of one message head at a time are kept: a usual head fits
// in its own space, so parsing or building it allocates nothing (a larger one
// takes more from the heap, given back at the next reset). Each field would
// otherwise be an allocation of its own, every request and response.
class HeadArena {
public:
    HeadArena() = default;
    HeadArena(const HeadArena&) = delete;
    HeadArena& operator=(const HeadArena&) = delete;

    [[nodiscard]] ArenaAllocator allocator() { return ArenaAllocator(&resource_); }
    // Takes everything back: only once nothing made with `allocator` is left.
    void reset() { resource_.release(); }

private:
    static constexpr std::size_t kSpace = 2048;
    alignas(std::max_align_t) std::array<std::byte, kSpace> space_;
    std::pmr::monotonic_buffer_resource resource_{space_.data(), space_.size()};
};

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

// How a response's body is framed on the connection.
enum class ResponseFraming {
    // Held in full: its length (`length`) follows the connection's field.
    whole,
    // Streamed with an announced length (`length`).
    length,
    chunked,
    // Read to the end of the connection.
    to_the_end,
};

// The heads below are written straight into `out`, byte for byte as a Beast
// message built from the same parts serializes, but without building one
// (that took a tenth of the gateway's time per relayed request). Heads they
// leave to Beast: a field among those the writer sets itself, a status
// without a body or one Beast refuses, a version other than 1.0 and 1.1.

// False, and nothing appended, where Beast has to build the head.
[[nodiscard]] bool append_quick_response_head(std::string& out, unsigned status, unsigned version,
                                              const HeaderList& headers, bool keep_alive, ResponseFraming framing,
                                              std::uint64_t length);

// Appends the head of a response with a whole body to `out` (a HEAD answer
// may announce the length of the body it leaves out). The body lends the
// head its length and stays where it is.
void append_whole_response_head(std::string& out, HttpResponse& response, unsigned version, bool keep_alive,
                                bool head_only);
// Appends the head of a streamed response to `out`: with its length, or
// chunked, or neither (read to the end of the connection).
void append_streamed_response_head(std::string& out, const HttpResponse& response, unsigned version,
                                   bool keep_alive, bool chunked);
// The same two, built as Beast messages (what the two above write where they
// can without one).
void append_whole_response_head_with_beast(std::string& out, HttpResponse& response, unsigned version,
                                           bool keep_alive, bool head_only);
void append_streamed_response_head_with_beast(std::string& out, const HttpResponse& response, unsigned version,
                                              bool keep_alive, bool chunked);

// The head of a request relayed to an engine at `host` over a connection kept
// alive; the body, whose length the head announces, is lent and given back.
void append_engine_request_head(std::string& out, const std::string& method, const std::string& target,
                                const HeaderList& headers, std::string_view host, std::string& body);
// The same, always through Beast.
void append_engine_request_head_with_beast(std::string& out, const std::string& method, const std::string& target,
                                           const HeaderList& headers, std::string_view host, std::string& body);

}  // namespace tamber_worker::gateway::detail
