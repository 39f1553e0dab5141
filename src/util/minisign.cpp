/*
 * Checks a minisign signature over a block of bytes against a base64 public key. The key and the
 * signature text are decoded and checked for shape first, then the key ids are compared, and then
 * two Ed25519 checks run with the same key: one over the content, one over the first signature
 * together with the trusted comment. Success needs every step to pass, and the first failure
 * returns its message.
 */
#include "util/minisign.hpp"

#include <sodium.h>

#include <array>
#include <vector>

#include <fmt/format.h>

#include "util/white_space.hpp"

namespace tamber_worker::util {

namespace {

constexpr std::size_t kKeyIdBytes = 8;
// Both records start with a two-byte algorithm and the key id: 2 + 8 + 32 = 42 bytes here, and 2 +
// 8 + 64 = 74 for a signature.
constexpr std::size_t kPublicKeyRecordBytes = 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t kSignatureRecordBytes = 2 + kKeyIdBytes + crypto_sign_BYTES;
constexpr std::string_view kTrustedCommentPrefix = "trusted comment: ";

std::expected<std::string, std::string> base64_bytes(std::string_view text, std::size_t expected) {
    // The spare byte lets a record that is one byte too long decode and be reported with its
    // length; anything longer overflows the buffer and is reported as invalid base64.
    std::string bytes(expected + 1, '\0');
    std::size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(), nullptr,
                          &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::unexpected(std::string("invalid base64"));
    }
    if (length != expected) return std::unexpected(fmt::format("{} bytes where {} were expected", length, expected));
    bytes.resize(length);
    return bytes;
}

std::string_view without_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    return line;
}

}  // namespace

std::expected<void, std::string> verify_minisign_file(std::string_view public_key, std::string_view bytes,
                                                      std::string_view signature) {
    // Has to come before other libsodium calls. It returns 1 when already initialised, so only a
    // negative result is a failure.
    if (sodium_init() < 0) return std::unexpected(std::string("signature verification failed"));
    const auto key = base64_bytes(util::trim_white_space(public_key), kPublicKeyRecordBytes);
    if (!key) return std::unexpected(fmt::format("embedded public key invalid: {}", key.error()));
    if (key->compare(0, 2, "Ed") != 0) return std::unexpected(std::string("embedded public key invalid: unknown algorithm"));

    std::vector<std::string_view> lines;
    // A final "\n" adds no empty line, because `start` then equals the size and the loop ends.
    for (std::size_t start = 0; start < signature.size();) {
        const auto end = signature.find('\n', start);
        lines.push_back(without_line_end(signature.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start)));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // The count is tested first, which makes the indexing here and below valid.
    if (lines.size() < 4 || !lines[0].starts_with("untrusted comment: ") || !lines[2].starts_with(kTrustedCommentPrefix)) {
        return std::unexpected(std::string("invalid signature format: expected four lines of a minisign signature"));
    }
    const auto record = base64_bytes(lines[1], kSignatureRecordBytes);
    if (!record) return std::unexpected(fmt::format("invalid signature format: {}", record.error()));
    const auto global = base64_bytes(lines[3], crypto_sign_BYTES);
    if (!global) return std::unexpected(fmt::format("invalid signature format: {}", global.error()));
    const std::string_view algorithm = std::string_view(*record).substr(0, 2);
    if (algorithm != "Ed" && algorithm != "ED") return std::unexpected(std::string("invalid signature format: unknown algorithm"));

    // Skips the 10 bytes of algorithm and key id. The fixed lengths enforced by `base64_bytes`
    // keep these pointers in range, and they stay valid as long as `key` and `record` live.
    const auto* public_bytes = reinterpret_cast<const unsigned char*>(key->data()) + 2 + kKeyIdBytes;
    const auto* signature_bytes = reinterpret_cast<const unsigned char*>(record->data()) + 2 + kKeyIdBytes;
    const std::string failed = "signature verification failed";
    // Compares bytes 2 to 9 of both records, so a signature made with another key is turned down
    // before any verification.
    if (record->compare(2, kKeyIdBytes, *key, 2, kKeyIdBytes) != 0) return std::unexpected(failed);

    std::string message(bytes);
    // "Ed" signs the content itself, "ED" its unkeyed 64-byte BLAKE2b digest, so the digest takes
    // the place of the message.
    if (algorithm == "ED") {
        std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                           nullptr, 0);
        message.assign(reinterpret_cast<const char*>(digest.data()), digest.size());
    }
    if (crypto_sign_verify_detached(signature_bytes, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                    public_bytes) != 0) {
        return std::unexpected(failed);
    }
    // The global signature covers the signature and the trusted comment.
    std::string signed_comment(reinterpret_cast<const char*>(signature_bytes), crypto_sign_BYTES);
    // Only the text after the prefix is signed: "trusted comment: v2" adds "v2", making 66 bytes.
    // The line end was removed earlier; leaving it in would make the check fail.
    signed_comment += lines[2].substr(kTrustedCommentPrefix.size());
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                    public_bytes) != 0) {
        return std::unexpected(failed);
    }
    return {};
}

}  // namespace tamber_worker::util
