// The labels the worker puts on every engine container and reads back from
// engines that are already running when a session starts. The keys live in
// the worker's own reverse-domain namespace so they never clash with labels
// an image brings along.
#pragma once

#include <string_view>

namespace tamber_worker::engine {

inline constexpr std::string_view kEngineLabelEngine = "io.tamber.engine-metrics.engine";
inline constexpr std::string_view kEngineLabelImage = "io.tamber.engine-metrics.image";
inline constexpr std::string_view kEngineLabelPort = "io.tamber.engine-metrics.port";
inline constexpr std::string_view kEngineLabelGpuIds = "io.tamber.engine-metrics.gpu-ids";

}  // namespace tamber_worker::engine
