// The process-wide registry of error reports for the controller. Filing never
// waits for the registry's lock (it is used from the crash handler): when the
// lock is busy the report is only counted as dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tamber_worker::core {

enum class ErrorTag : std::uint8_t {
    Unhandled = 0,
    GpuUnknownModel,
    GpuNvml,
    HardwareRgb,
    HardwareHost,
    Docker,
    EngineLaunch,
    BenchArtifact,
    ModelTransfer,
    StorageOrigin,
    StorageDisk,
    WorkerLink,
};

// "unhandled", "gpu.unknown_model", …
[[nodiscard]] std::string_view error_tag_text(ErrorTag tag);

struct ErrorReport {
    ErrorTag tag = ErrorTag::Unhandled;
    std::string name;
    std::string message;
    std::vector<std::string> frames;
    std::optional<nlohmann::ordered_json> context;
    std::uint32_t occurrences = 1;
};

inline constexpr std::size_t kMaxStoredErrorReports = 64;

// Files one report (name cut to 200 bytes, message to 4000, at most 8 frames of
// 400 bytes, all on UTF-8 boundaries). An equal report (tag, name, message) only
// counts one more occurrence. False when the registry was busy and the report
// was dropped.
bool record_error_report(ErrorTag tag, std::string name, std::string message, std::vector<std::string> frames,
                         std::optional<nlohmann::ordered_json> context);

// Takes every stored report (oldest first) and the dropped count, leaving the
// registry empty; with no report stored the dropped count stays where it is.
// Nothing when the registry is busy.
struct TakenErrorReports {
    std::vector<ErrorReport> reports;
    std::uint32_t dropped = 0;
};
[[nodiscard]] std::optional<TakenErrorReports> take_error_reports();

// Gives back reports that could not be sent, with a dropped count.
void requeue_error_reports(std::vector<ErrorReport> reports, std::uint32_t dropped);

// Text cut to at most `limit` bytes, ending on a UTF-8 character boundary.
[[nodiscard]] std::string cut_utf8(std::string text, std::size_t limit);

}  // namespace tamber_worker::core
