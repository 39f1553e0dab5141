// What the worker fetches from the controller's release service: the update
// signing key compiled into the program, the release endpoint, and a bounded
// download. Self-update and the benchmarks both use it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "router/module.hpp"

namespace tamber_worker::transfer {

inline constexpr std::uint64_t kExecutableDownloadCap = 536'870'912;
inline constexpr std::uint64_t kSignatureDownloadCap = 8'192;
inline constexpr std::uint64_t kCorpusDownloadCap = 67'108'864;

// The minisign public key (Base64) the build was given, trimmed; none for a
// build without one.
[[nodiscard]] std::optional<std::string> embedded_update_public_key();

// TMBR_CONTROLLER_RELEASE_URL without trailing slashes when it is an http or
// https URL with a host; else nothing (with one warning for a value set).
[[nodiscard]] std::optional<std::string> configured_release_endpoint();

// Where the release service publishes artefacts: TMBR_CONTROLLER_RELEASE_URL,
// else the release base the controller announced, else derived from the first
// controller address ("wss://host:port/ws/…" → "https://host:port/api/releases").
[[nodiscard]] std::optional<std::string> release_endpoint(const router::ModuleContext& context);

// The whole body of a GET, at most `cap` bytes (checked against the announced
// length before any byte is read, and while reading).
[[nodiscard]] std::expected<std::string, std::string> download_to_file(const std::string& url, std::uint64_t cap);

}  // namespace tamber_worker::transfer
