// The settings the worker reads only where it uses them (an engine launch, a
// pull, a benchmark, a self-update, a registration), read once more at start,
// so that a value that cannot serve is said when the worker starts rather
// than when it is first needed, or never.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "node/storage_roots.hpp"

namespace tamber_worker::startup {

// Each value that does not read, names something that cannot serve (not
// there, of the wrong kind, on /proc or /sys, a port another setting holds)
// or is a relative path is said with one WARN naming the setting, the value
// and what the worker uses instead; one value, one WARN. So is a configured
// engine runtime that cannot launch engines (no engine command, no Docker
// socket) and a runtime folder that cannot be made; a default nobody set is
// said as what it is ("the Docker Engine socket is missing"). Nothing here
// stops the start.
void check_settings_at_start(const core::WorkerConfig& config);

// The program a command's first word names, as a process spawn would find it
// (a word with a slash as it is, else the first match on PATH); nothing when
// no executable file is there.
[[nodiscard]] std::optional<std::filesystem::path> find_program(std::string_view word);

// Says, once at start, the primary model cache folder and where it was taken
// from; for a remembered folder, how to choose another one.
void log_primary_cache_folder(const std::filesystem::path& manifest, std::string_view folder,
                              node::PrimarySource source);

}  // namespace tamber_worker::startup
