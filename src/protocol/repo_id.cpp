#include "protocol/repo_id.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tamber_worker::protocol {

namespace {

bool is_repo_id_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

bool is_safe_part(std::string_view part) {
    return !part.empty() && part != "." && part != ".." && std::ranges::all_of(part, is_repo_id_byte);
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool is_safe_repo_id(std::string_view id) {
    const std::size_t slash = id.find('/');
    if (slash == std::string_view::npos) return false;
    return is_safe_part(id.substr(0, slash)) && is_safe_part(id.substr(slash + 1));
}

std::optional<std::string> repo_id_problem(std::string_view key, std::string_view id) {
    if (is_safe_repo_id(id)) return std::nullopt;
    return fmt::format("{} must be a complete safe repository id", key);
}

bool is_exact_revision(std::string_view revision) {
    return (revision.size() == 40 || revision.size() == 64) && std::ranges::all_of(revision, is_hex_digit);
}

}  // namespace tamber_worker::protocol
