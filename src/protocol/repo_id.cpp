/*
 * Tests whether repository ids and revisions have the exact shape allowed in cache paths, and
 * picks one ref name from a folder listing. An id is split at its first slash, and both halves
 * pass the same byte-by-byte test.
 */
#include "protocol/repo_id.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/utf8.hpp"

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
    // A second slash stays in the right half and fails the byte test: "a/b/c" is tested as "a" and
    // "b/c".
    return is_safe_part(id.substr(0, slash)) && is_safe_part(id.substr(slash + 1));
}

std::optional<std::string> repo_id_problem(std::string_view key, std::string_view id) {
    if (is_safe_repo_id(id)) return std::nullopt;
    return fmt::format("{} must be a complete safe repository id", key);
}

bool is_exact_revision(std::string_view revision) {
    return (revision.size() == 40 || revision.size() == 64) && std::ranges::all_of(revision, is_hex_digit);
}

std::optional<std::string> chosen_ref_name(std::vector<std::string> names) {
    std::erase_if(names, [](const std::string& name) { return name.starts_with('.') || !util::is_valid_utf8(name); });
    if (names.empty()) return std::nullopt;
    if (std::ranges::find(names, "main") != names.end()) return std::string("main");
    // The minimum of an empty list is undefined, so the empty case must return first; "v2" and
    // "dev" give "dev".
    return std::ranges::min(names);
}

}  // namespace tamber_worker::protocol
