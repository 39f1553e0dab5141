/*
 * Strips the frame headers from log bytes already held in memory. Each pass takes one header and
 * its payload off the front of the view, until the bytes run out or stop looking like a frame.
 */
#include "docker/log_stream.hpp"

#include <cstddef>
#include <cstdint>

namespace tamber_worker::docker {

namespace {

constexpr std::size_t kFrameHeaderBytes = 8;
// stdin, stdout, stderr.
constexpr unsigned char kLastStreamType = 2;

// Whether the bytes begin like a frame header (as far as they go).
bool prefix_like_header(std::string_view bytes) {
    // Reads the first byte unchecked, so the caller must pass at least one.
    if (static_cast<unsigned char>(bytes[0]) > kLastStreamType) return false;
    for (std::size_t i = 1; i < 4 && i < bytes.size(); ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

// Needs all 8 header bytes. Length bytes 00 00 01 02 give 258; the cast keeps bytes from 0x80 up
// from being sign-extended.
std::uint32_t frame_length(std::string_view header) {
    std::uint32_t length = 0;
    for (std::size_t i = 4; i < kFrameHeaderBytes; ++i) length = (length << 8) | static_cast<unsigned char>(header[i]);
    return length;
}

}  // namespace

std::string demultiplex_log_stream(std::string_view bytes) {
    std::string payload;
    payload.reserve(bytes.size());
    while (!bytes.empty()) {
        if (!prefix_like_header(bytes)) {
            payload.append(bytes);
            break;
        }
        // A header cut short carries nothing yet.
        if (bytes.size() < kFrameHeaderBytes) break;
        const std::size_t length = frame_length(bytes);
        bytes.remove_prefix(kFrameHeaderBytes);
        // The announced length may exceed what arrived, so it is capped before the prefix is
        // removed.
        const std::size_t taken = length < bytes.size() ? length : bytes.size();
        payload.append(bytes.substr(0, taken));
        bytes.remove_prefix(taken);
    }
    return payload;
}

}  // namespace tamber_worker::docker
