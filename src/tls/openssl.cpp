/*
 * Wraps OpenSSL calls so that their results leave as C++ strings, vectors and owning pointers. The
 * two decoders accept only exact input: one checks that no bytes are left over, the other encodes
 * its result again and compares. The error queue belongs to the thread, so openssl_error_text
 * should run right after the call that failed.
 */
#include "tls/openssl.hpp"

#include <fmt/format.h>
#include <openssl/err.h>

namespace tamber_worker::tls {

// Frees the certificates as well as the stack, so whoever pushes one must give up its reference.
void free_x509_stack(STACK_OF(X509) * stack) { sk_X509_pop_free(stack, X509_free); }

std::string openssl_error_text(std::string_view fallback) {
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        const char* reason = ERR_reason_error_string(code);
        std::string part = reason != nullptr ? reason : fmt::format("error {:#x}", code);
        if (!text.empty()) {
            text += ": ";
        }
        text += part;
    }
    return text.empty() ? std::string(fallback) : text;
}

Der certificate_der(X509* certificate) {
    // A null buffer makes i2d_X509 allocate one, which must go back through OPENSSL_free.
    unsigned char* buffer = nullptr;
    const int length = i2d_X509(certificate, &buffer);
    if (length <= 0) {
        return {};
    }
    Der der(buffer, buffer + length);
    OPENSSL_free(buffer);
    return der;
}

X509Ptr parse_certificate(const Der& der) {
    const unsigned char* cursor = der.data();
    X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    // d2i_X509 stops after one certificate, so the cursor check is what refuses trailing bytes.
    if (!certificate || cursor != der.data() + der.size()) {
        ERR_clear_error();
        return nullptr;
    }
    return certificate;
}

std::string base64_encode(const unsigned char* bytes, std::size_t size) {
    // Rounds up to whole groups: 4 bytes give 4 * ((4 + 2) / 3) = 8 characters. The NUL that
    // EVP_EncodeBlock adds falls on the string's own terminator.
    std::string text(4 * ((size + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes, static_cast<int>(size));
    text.resize(static_cast<std::size_t>(written));
    return text;
}

std::optional<Der> base64_decode_canonical(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    if (text.empty()) {
        return Der{};
    }
    Der bytes(text.size() / 4 * 3);
    const int decoded = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()));
    if (decoded < 0) {
        return std::nullopt;
    }
    // EVP_DecodeBlock counts the "=" fill as zero bytes; drop them.
    std::size_t padding = 0;
    if (text.ends_with("==")) {
        padding = 2;
    } else if (text.ends_with('=')) {
        padding = 1;
    }
    // TQ== decodes to 3 bytes less 2 of fill, leaving 0x4D. TR== gives the same byte but encodes
    // back to TQ==, so the check below refuses it.
    bytes.resize(static_cast<std::size_t>(decoded) - padding);
    // Canonical means the text is exactly what encoding the bytes gives back:
    // this refuses "=" inside the text, extra fill and non-zero unused bits.
    if (base64_encode(bytes.data(), bytes.size()) != text) {
        return std::nullopt;
    }
    return bytes;
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    if (size <= 0 || data == nullptr) {
        return {};
    }
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace tamber_worker::tls
