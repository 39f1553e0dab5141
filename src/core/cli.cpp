/*
 * Scans the arguments from left to right for one option, in either of its two spellings.
 */
#include "core/cli.hpp"

namespace tamber_worker::core {

std::optional<std::string> option_value(const Arguments& arguments, std::string_view name) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == name) {
            if (i + 1 < arguments.size()) {
                return arguments[i + 1];
            }
            return std::nullopt;
        }
        // For "--port", "--port=80" gives "80", "--port=" gives an empty text, and "--ports=80" is
        // passed over.
        if (argument.size() > name.size() && argument.starts_with(name) && argument[name.size()] == '=') {
            return argument.substr(name.size() + 1);
        }
    }
    return std::nullopt;
}

}  // namespace tamber_worker::core
