/*
 * Holds the stateless checks and conversions of a launch. The checks run from the cheapest or most
 * basic condition onwards and return the first failure as text or as a command message. The
 * conversions render recipe values as command-line text without using the locale, and narrow GPU
 * ids without wrapping them. Apart from `apply_cuda_device_order`, which edits the caller's list
 * in place, the functions return their results and leave their arguments alone.
 */
#include "engine/launch_helpers.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <system_error>

#include <dirent.h>
#include <sys/statvfs.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include "cache/hub_layout.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace tamber_worker::engine {

namespace {

LaunchError message_failure(std::string text) { return router::CommandError::message(std::move(text)); }

// The shortest text that reads back to `value`, exponent written without "+"
// or leading zeros ("1e20", "1.5e-7").
std::string shortest_double_text(double value) {
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (error != std::errc{}) return "0";
    std::string text(buffer, end);
    // `to_chars` writes a signed exponent of at least two digits, so "1e+20" is rebuilt as "1e20"
    // and "1.5e-07" as "1.5e-7". Infinities and NaN contain no "e" and leave here unchanged.
    const auto e = text.find('e');
    if (e == std::string::npos) return text;
    std::string mantissa = text.substr(0, e);
    std::string_view exponent = std::string_view(text).substr(e + 1);
    bool negative = false;
    if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-')) {
        negative = exponent.front() == '-';
        exponent.remove_prefix(1);
    }
    while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
    return mantissa + "e" + (negative ? "-" : "") + std::string(exponent);
}

}  // namespace

std::expected<void, std::string> validate_failure_patterns(std::span<const protocol::FailurePattern> patterns) {
    if (patterns.size() > kMaxFailurePatterns) {
        return std::unexpected(fmt::format("failurePatterns exceeds {} entries", kMaxFailurePatterns));
    }
    // The views point into `patterns`, which outlives the set, so no id is copied.
    std::set<std::string_view> seen;
    for (std::size_t index = 0; index < patterns.size(); ++index) {
        const auto& pattern = patterns[index];
        // The id is checked before the duplicate test, so only a well-formed id is ever quoted in
        // a message; a malformed one is named by its index.
        if (!is_valid_pattern_id(pattern.id)) {
            return std::unexpected(fmt::format("failurePatterns[{}] has an invalid id", index));
        }
        if (!seen.insert(pattern.id).second) {
            return std::unexpected(fmt::format("failurePatterns[{}] duplicates id {}", index, pattern.id));
        }
        if (pattern.pattern.empty() || pattern.pattern.size() > kMaxFailurePatternBytes) {
            return std::unexpected(fmt::format("failurePatterns[{}] has an invalid length", index));
        }
        // The compiled pattern is thrown away; compiling here only proves that it can be done.
        if (auto compiled = compile_failure_pattern(pattern.pattern); !compiled) {
            return std::unexpected(fmt::format("failurePatterns[{}] is invalid: {}", index, compiled.error()));
        }
    }
    return {};
}

std::expected<void, LaunchError> check_models_folder(const std::filesystem::path& folder) {
    const std::string shown = folder.string();
    std::error_code error;
    (void)std::filesystem::status(folder, error);
    if (error) {
        return std::unexpected(message_failure(
            fmt::format("Models cache \"{}\" does not exist. Configure a cache folder on the controller.", shown)));
    }
    // Opening the folder tests the worker's actual permission to list it, and also turns away a
    // path that is not a directory.
    if (DIR* listing = ::opendir(folder.c_str()); listing != nullptr) {
        ::closedir(listing);
    } else {
        return std::unexpected(
            message_failure(fmt::format("Models cache \"{}\" is not readable by the worker.", shown)));
    }
    struct statvfs figures {};
    // Stays zero when `statvfs` fails, so unknown free space is refused like a full disk.
    std::uint64_t usable = 0;
    if (::statvfs(folder.c_str(), &figures) == 0) {
        const auto free_bytes = static_cast<std::uint64_t>(figures.f_bavail) * figures.f_frsize;
        // The comparison keeps the unsigned subtraction from wrapping. 150 MiB free leaves 50 MiB
        // usable, while exactly 100 MiB leaves none and is refused.
        usable = free_bytes > kModelsCacheReserveBytes ? free_bytes - kModelsCacheReserveBytes : 0;
    }
    if (usable == 0) {
        return std::unexpected(message_failure(fmt::format(
            "Models cache \"{}\" has no usable space. Tamber keeps 100 MiB free for the OS.", shown)));
    }
    return {};
}

std::expected<void, LaunchError> check_models_destination(const std::filesystem::path& manifest_path) {
    return check_models_folder(cache::load_cache_roots(manifest_path).primary.host_path);
}

std::expected<void, std::string> check_baked_engine_image(std::string_view requested_image) {
    const std::string variable(kEngineImageDigestVariable);
    const char* raw = std::getenv(variable.c_str());
    const std::string_view baked = raw != nullptr ? std::string_view(raw) : std::string_view();
    // A blank or non-UTF-8 value is treated like a missing one, so the mismatch message below
    // never quotes unreadable bytes.
    if (raw == nullptr || !util::is_valid_utf8(baked) || util::is_blank(baked)) {
        return std::unexpected(fmt::format("{} is required for process runtime", kEngineImageDigestVariable));
    }
    if (baked != requested_image) {
        return std::unexpected(fmt::format("engine mismatch: baked={}, requested={}", baked, requested_image));
    }
    return {};
}

std::string json_arg_text(const json::Value& value) {
    switch (value.type()) {
        case json::Value::value_t::null:
            return "null";
        case json::Value::value_t::boolean:
            return value.get<bool>() ? "true" : "false";
        case json::Value::value_t::number_unsigned:
            // Unsigned numbers have their own case because values above 2^63-1 would not fit the
            // signed one.
            return std::to_string(value.get<std::uint64_t>());
        case json::Value::value_t::number_integer:
            return std::to_string(value.get<std::int64_t>());
        case json::Value::value_t::number_float: {
            const double number = value.get<double>();
            std::string text = shortest_double_text(number);
            // Marks a whole number as a float: 2.0 comes out of the shortest form as "2" and
            // becomes "2.0". "1e20" already reads as a float, and infinities and NaN must not get
            // a suffix.
            if (std::isfinite(number) && text.find_first_of(".e") == std::string::npos) text += ".0";
            return text;
        }
        case json::Value::value_t::string:
            return value.get<std::string>();
        case json::Value::value_t::array: {
            std::string text;
            bool first = true;
            for (const auto& element : value) {
                if (!first) text += ',';
                first = false;
                // Nested arrays are flattened by the recursion: [1, [2, 3]] gives "1,2,3". An
                // empty array gives an empty text.
                text += json_arg_text(element);
            }
            return text;
        }
        default:
            return "[object Object]";
    }
}

std::optional<std::string> scaled_fraction_text(double factor, std::string_view text) {
    // `from_chars` accepts a leading minus but not a plus, so one plus is dropped first.
    if (text.starts_with('+')) text.remove_prefix(1);
    double fraction = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fraction);
    // The whole text must be consumed, so "0.5x" and "0.5 " are both refused.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    // The finite test is needed for "nan", which `from_chars` reads and which would pass both
    // comparisons.
    if (!std::isfinite(fraction) || fraction <= 0 || fraction > 1) return std::nullopt;
    // Rounds to thousandths: 0.9 times 80 gives 72, and 0.12345 times 1 goes through 123.45 and
    // 123 to 0.123. A huge factor can overflow to infinity, which the next line refuses.
    const double scaled = std::round(fraction * factor * 1000.0) / 1000.0;
    if (!std::isfinite(scaled)) return std::nullopt;
    // Fixed notation writes out every digit, up to 309 for the largest double, so the buffer is
    // far larger than a short result needs.
    char buffer[400];
    const auto [out, written] = std::to_chars(buffer, buffer + sizeof buffer, scaled, std::chars_format::fixed);
    if (written != std::errc{}) return std::nullopt;
    std::string result(buffer, out);
    // A small negative product rounds to negative zero, which would otherwise be printed with its
    // sign.
    if (result == "-0") result = "0";
    return result;
}

const json::Value* json_member_non_null(const json::Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto member = object.find(key);
    if (member == object.end() || member->is_null()) return nullptr;
    // The pointer refers into `object` and is valid only while that value lives and the member is
    // not removed.
    return &*member;
}

bool is_not_cuda_device_order_entry(std::string_view entry) { return !entry.starts_with("CUDA_DEVICE_ORDER="); }

void apply_cuda_device_order(std::vector<std::string>& env) {
    // Every existing entry goes before one is appended, so the list ends with exactly one setting
    // even if it held several.
    std::erase_if(env, [](const std::string& entry) { return !is_not_cuda_device_order_entry(entry); });
    env.emplace_back(kCudaDeviceOrderEntry);
}

std::vector<std::uint32_t> gpu_index_values(std::span<const std::int64_t> gpu_ids) {
    std::vector<std::uint32_t> indices;
    for (const auto id : gpu_ids) {
        // Without the lower bound, -1 would be cast to 4294967295 and name a different GPU.
        if (id >= 0 && id <= static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
            indices.push_back(static_cast<std::uint32_t>(id));
        }
    }
    return indices;
}

}  // namespace tamber_worker::engine
