// Digests over OpenSSL: streaming SHA-256 and SHA-1, HMAC-SHA256, hex encoding.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tamber_worker::util {

using Sha256Digest = std::array<unsigned char, 32>;
using Sha1Digest = std::array<unsigned char, 20>;

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const unsigned char> bytes);
    void update(std::string_view text);
    Sha256Digest finish();

private:
    struct State;
    State* state_;
};

class Sha1 {
public:
    Sha1();
    ~Sha1();
    Sha1(const Sha1&) = delete;
    Sha1& operator=(const Sha1&) = delete;

    void update(std::span<const unsigned char> bytes);
    void update(std::string_view text);
    Sha1Digest finish();

private:
    struct State;
    State* state_;
};

Sha256Digest sha256(std::string_view bytes);
Sha256Digest hmac_sha256(std::string_view key, std::string_view message);

std::string to_hex(std::span<const unsigned char> bytes);

// Whether `text` is a SHA-256 content digest as registries write it:
// "sha256:" and 64 hex digits.
bool is_sha256_digest_text(std::string_view text);

// 64-bit FNV-1a of the bytes of `text`, as 16 lower-case hex digits: a short,
// stable fingerprint for change detection (not for security).
std::string fnv1a_hex_digest(std::string_view text);

template <size_t N>
std::string to_hex(const std::array<unsigned char, N>& bytes) {
    return to_hex(std::span<const unsigned char>(bytes.data(), N));
}

}  // namespace tamber_worker::util
