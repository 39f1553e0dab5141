// The serialized head of an HTTP message, appended to a buffer of the
// caller's, so that it goes out together with what follows it in one write;
// and the arena the header fields of such heads are kept in.
#pragma once

#include <array>
#include <cstddef>
#include <memory_resource>
#include <string>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>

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

}  // namespace tamber_worker::gateway::detail
