// The line a worker ends with, as its plain text: under TMBR_LOG_FORMAT=json
// it is a log event carrying the exit status, which these helpers turn back
// into "[worker] TEXT", so that one expectation reads both forms.
#pragma once

#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace tamber_worker::testing {

// "[worker] TEXT" for a JSON end-of-run event (level ERROR, target
// "tamber_worker", an "exit_status" field); nothing for any other line.
inline std::optional<std::string> plain_final_line(const std::string& line) {
    const nlohmann::json event = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!event.is_object() || event.value("level", "") != "ERROR" || event.value("target", "") != "tamber_worker") {
        return std::nullopt;
    }
    const nlohmann::json fields = event.value("fields", nlohmann::json::object());
    if (!fields.is_object() || !fields.contains("exit_status") || !fields.contains("message")) return std::nullopt;
    return "[worker] " + fields["message"].get<std::string>();
}

// Every line of a text, the end-of-run events as their plain text.
inline std::string with_plain_final_lines(const std::string& text) {
    std::istringstream lines(text);
    std::string out;
    for (std::string line; std::getline(lines, line);) {
        out += plain_final_line(line).value_or(line);
        out.push_back('\n');
    }
    if (!text.empty() && text.back() != '\n' && !out.empty()) out.pop_back();
    return out;
}

}  // namespace tamber_worker::testing
