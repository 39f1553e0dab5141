// Lines of a byte stream as they arrive, at a cost linear in the bytes: a
// line is never searched twice for its end, and the bytes of taken lines are
// dropped once per piece, not once per line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tamber_worker::util {

class LineBuffer {
public:
    // Adds arrived bytes. Views returned by `next_line` end here.
    void append(std::string_view bytes) {
        if (start_ > 0) {
            buffer_.erase(0, start_);
            scanned_ -= start_;
            start_ = 0;
        }
        buffer_.append(bytes);
    }

    // The next whole line, without its "\n"; none until one has arrived.
    [[nodiscard]] std::optional<std::string_view> next_line() {
        const std::size_t end = buffer_.find('\n', scanned_);
        if (end == std::string::npos) {
            scanned_ = buffer_.size();
            return std::nullopt;
        }
        const std::string_view line = std::string_view(buffer_).substr(start_, end - start_);
        start_ = end + 1;
        scanned_ = start_;
        return line;
    }

    // The bytes of the line that has not ended yet.
    [[nodiscard]] std::size_t partial_bytes() const { return buffer_.size() - start_; }
    [[nodiscard]] std::string_view partial() const { return std::string_view(buffer_).substr(start_); }

private:
    std::string buffer_;
    std::size_t start_ = 0;    // where the next line begins
    std::size_t scanned_ = 0;  // bytes from start_ up to here hold no "\n"
};

}  // namespace tamber_worker::util
