// The failures of moving model files: one file download (`DownloadError`) and
// the per-file fetch from a source plan (`FetchError`); copying or publishing a
// model tree (`CopyError`, `SeedError`) fail with the model cache's errors.
// Each renders the text the controller and the logs see.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "cache/copy_errors.hpp"
#include "router/module.hpp"

namespace tamber_worker::transfer {

// The copy errors of the model cache, which the transfers return as well.
using cache::CopyError;
using cache::SeedError;
using cache::kCancelledByOperator;

// The error of one file download.
struct DownloadError {
    enum class Kind {
        GrantRejected,  // the source refused the authorization (HTTP 401)
        RangeIgnored,   // the source does not serve byte ranges
        Cancelled,      // the stage operation was cancelled
        Message,        // any other failure, with its text
    };

    Kind kind = Kind::Message;
    std::string message;

    [[nodiscard]] static DownloadError grant_rejected() { return {Kind::GrantRejected, {}}; }
    [[nodiscard]] static DownloadError range_ignored() { return {Kind::RangeIgnored, {}}; }
    [[nodiscard]] static DownloadError cancelled() { return {Kind::Cancelled, {}}; }
    [[nodiscard]] static DownloadError text(std::string message) { return {Kind::Message, std::move(message)}; }

    [[nodiscard]] std::string display() const;
    bool operator==(const DownloadError&) const = default;
};

// One attempt of the per-file fetch at one source.
struct FetchAttempt {
    std::string label;  // "origin", "peer" or "upstream"
    bool integrity = false;
    std::string error;  // the display text of the attempt's error
    // The failure category of the attempt's error, if it has one.
    std::optional<router::FailureCategory> category;
};

struct FetchError {
    enum class Kind {
        Invalid,
        Io,
        Client,            // "build peer transfer client: {}"
        Origin,            // a `SeedError`
        NoOrigin,          // "shared origin is unavailable"
        Transfer,
        Integrity,
        Grant,
        Admission,
        Cancelled,         // "Model transfer cancelled by the operator"
        HashTask,          // "hash task failed: {}"
        AllSourcesFailed,  // "all assigned sources failed for {} ({})"
    };

    Kind kind = Kind::Transfer;
    std::string text;  // the text, the client's or the job's failure, or the file of AllSourcesFailed
    std::optional<SeedError> origin;
    std::vector<FetchAttempt> attempts;

    [[nodiscard]] static FetchError transfer(const DownloadError& error) {
        return {Kind::Transfer, error.display(), {}, {}};
    }

    [[nodiscard]] std::string display() const;
};

}  // namespace tamber_worker::transfer
