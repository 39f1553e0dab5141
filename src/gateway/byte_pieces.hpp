// Bytes handed on in the pieces they were received in, rather than gathered
// into one buffer first: each piece points into memory that `keep` holds
// alive for as long as the pieces are in use (a received message's buffers,
// or a string of their own).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tamber_worker::gateway {

struct BytePieces {
    std::vector<std::string_view> pieces;
    std::shared_ptr<const void> keep;

    [[nodiscard]] std::size_t size() const {
        std::size_t total = 0;
        for (const std::string_view piece : pieces) total += piece.size();
        return total;
    }
    // All of it in one string (a copy).
    [[nodiscard]] std::string joined() const {
        std::string bytes;
        bytes.reserve(size());
        for (const std::string_view piece : pieces) bytes += piece;
        return bytes;
    }
    // One piece over a string of its own.
    [[nodiscard]] static BytePieces of(std::string bytes) {
        auto owned = std::make_shared<const std::string>(std::move(bytes));
        BytePieces made;
        if (!owned->empty()) made.pieces.emplace_back(*owned);
        made.keep = std::move(owned);
        return made;
    }
};

}  // namespace tamber_worker::gateway
