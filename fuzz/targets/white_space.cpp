// Trimming of operator-typed text: the result is a piece of the input, is
// trimmed already, and keeps valid UTF-8 valid (no character is cut).
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tamber_worker;
    const std::string_view text = fuzz::as_text(data, size);
    const std::string_view trimmed = util::trim_white_space(text);
    fuzz::require(trimmed.empty() || (trimmed.data() >= text.data() && trimmed.data() + trimmed.size() <= text.data() + text.size()),
                  "the trimmed text lies within the input");
    fuzz::require(util::trim_white_space(trimmed) == trimmed, "trimming twice changes nothing");
    if (util::is_valid_utf8(text)) fuzz::require(util::is_valid_utf8(trimmed), "valid UTF-8 stays valid");
    if (!trimmed.empty()) {
        const auto first = static_cast<unsigned char>(trimmed.front());
        const auto last = static_cast<unsigned char>(trimmed.back());
        fuzz::require(first != ' ' && !(first >= 0x09 && first <= 0x0D) && last != ' ' && !(last >= 0x09 && last <= 0x0D),
                      "no ASCII white space is left at either end");
    }
    return 0;
}
