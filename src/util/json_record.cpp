/*
 * Holds two error texts for the record templates; the length text uses the singular for one, as in
 * "struct X with 1 element".
 */
#include "util/json_record.hpp"

namespace tamber_worker::json {

namespace detail {

std::string length_expectation(std::string_view name, std::size_t count) {
    return fmt::format("{} with {} element{}", name, count, count == 1 ? "" : "s");
}

}  // namespace detail

ReadError untagged_mismatch(std::string_view type_name) {
    return errors::custom(fmt::format("data did not match any variant of untagged enum {}", type_name));
}

}  // namespace tamber_worker::json
