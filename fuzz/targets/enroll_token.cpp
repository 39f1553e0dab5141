// Enrollment tokens as an operator types or a file holds them (trimmed first,
// as the worker does): a token that reads is exactly prefix, secret,
// separator and pin, and nothing else.
#include <cstddef>
#include <cstdint>

#include "enrollment/enroll.hpp"
#include "fuzz_support.hpp"
#include "util/white_space.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tamber_worker;
    const std::string_view text = util::trim_white_space(fuzz::as_text(data, size));
    const auto token = enrollment::parse_enroll_token(text);
    if (!token) {
        fuzz::require(!token.error().display().empty(), "a refused token says why");
        return 0;
    }
    fuzz::require(std::string("tb_enroll_") + token->token_secret + "_" + token->ca_pin == text,
                  "a token is its prefix, secret, separator and pin");
    fuzz::require(enrollment::is_base64url(token->token_secret) && enrollment::is_base64url(token->ca_pin),
                  "secret and pin are base64url");
    return 0;
}
