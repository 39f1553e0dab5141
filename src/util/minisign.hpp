// The minisign check of downloaded executables: the worker runs what it
// fetched (a new worker, the benchmark harness) only when it carries the
// update signer's signature.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tamber_worker::util {

// Checks a minisign signature (legacy or prehashed) of `bytes` and of its
// trusted comment against `public_key` (Base64).
[[nodiscard]] std::expected<void, std::string> verify_minisign_file(std::string_view public_key, std::string_view bytes,
                                                                   std::string_view signature);

}  // namespace tamber_worker::util
