// The download's readers of response headers: Content-Range and Retry-After.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "transfer/http_client.hpp"

// Gives the same text to both header readers in turn, so each input tests both; text that is no
// range skips the range checks only.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tamber_worker;
    const std::string_view text = fuzz::as_text(data, size);
    if (const auto range = transfer::parse_content_range(text)) {
        fuzz::require(range->first <= range->last, "a range ends after it begins");
        // The last position is inclusive, so 0 to 99 fits a total of 100 but 0 to 100 does not.
        if (range->total) fuzz::require(range->last < *range->total, "a range lies within its total");
    }
    const auto delay = transfer::retry_after_delay(text);
    fuzz::require(delay.count() >= 0 && delay <= std::chrono::seconds(5), "the wait is at most 5 s");
    return 0;
}
