/*
 * Computes SHA-256, SHA-1 and HMAC digests through OpenSSL and writes bytes as hex text. Each
 * streaming class owns one digest context, fed by any number of update calls and closed by finish.
 * The context is not initialised again after that, so every further digest needs a new object.
 */
#include "util/hashing.hpp"

#include <algorithm>

#include <new>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace tamber_worker::util {

namespace {

EVP_MD_CTX* new_digest(const EVP_MD* md) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Freeing a null context is allowed, so one branch serves both failures; a digest that cannot
    // be initialised is reported as bad_alloc too.
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        throw std::bad_alloc();
    }
    return ctx;
}

}  // namespace

struct Sha256::State {
    EVP_MD_CTX* ctx;
};

// The memory for State is obtained before new_digest runs and given back if that throws, so a
// failure at either step leaves nothing behind.
Sha256::Sha256() : state_(new State{new_digest(EVP_sha256())}) {}
Sha256::~Sha256() {
    EVP_MD_CTX_free(state_->ctx);
    delete state_;
}
void Sha256::update(std::span<const unsigned char> bytes) {
    EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}
void Sha256::update(std::string_view text) {
    EVP_DigestUpdate(state_->ctx, text.data(), text.size());
}
Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(state_->ctx, digest.data(), &length);
    return digest;
}

struct Sha1::State {
    EVP_MD_CTX* ctx;
};

Sha1::Sha1() : state_(new State{new_digest(EVP_sha1())}) {}
Sha1::~Sha1() {
    EVP_MD_CTX_free(state_->ctx);
    delete state_;
}
void Sha1::update(std::span<const unsigned char> bytes) {
    EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}
void Sha1::update(std::string_view text) {
    EVP_DigestUpdate(state_->ctx, text.data(), text.size());
}
Sha1Digest Sha1::finish() {
    Sha1Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(state_->ctx, digest.data(), &length);
    return digest;
}

Sha256Digest sha256(std::string_view bytes) {
    Sha256 hasher;
    hasher.update(bytes);
    return hasher.finish();
}

// The key length is passed as an int, so a key must stay below 2 GiB.
Sha256Digest hmac_sha256(std::string_view key, std::string_view message) {
    Sha256Digest digest{};
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(), &length);
    return digest;
}

std::string to_hex(std::span<const unsigned char> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        // High half first: the byte 0x3a becomes "3a".
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0f]);
    }
    return text;
}

bool is_sha256_digest_text(std::string_view text) {
    constexpr std::string_view kPrefix = "sha256:";
    // Exactly 7 + 64 = 71 characters. Upper-case digits pass as well while to_hex writes lower
    // case, so comparing the two as text needs one case.
    if (!text.starts_with(kPrefix) || text.size() != kPrefix.size() + 64) return false;
    return std::ranges::all_of(text.substr(kPrefix.size()), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

std::string fnv1a_hex_digest(std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const char c : text) {
        // Without the cast a signed char of 0xc3 would be sign-extended and flip the upper 56 bits
        // too, making the result depend on the platform. The multiplication wraps modulo 2^64, as
        // the hash intends.
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ull;
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string digits(16, '0');
    // Filled from the right, four bits a digit, so leading zeros stay and the length is always 16.
    // Empty text yields the start value, "cbf29ce484222325".
    for (int i = 15; i >= 0; --i) {
        digits[static_cast<std::size_t>(i)] = kDigits[hash & 0xf];
        hash >>= 4;
    }
    return digits;
}

}  // namespace tamber_worker::util
