// The failures of moving model files: one file download (`DownloadError`),
// the per-file fetch from a source plan (`FetchError`), copying or publishing
// a model tree between caches (`CopyError`) and transfers from or to the shared
// origin (`SeedError`). Each renders the text the controller and the logs see;
// a `SeedError` also carries the failure category of the command it ends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "router/module.hpp"

namespace tamber_worker::transfer {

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

struct CopyError {
    enum class Kind {
        Message,          // "copy failed: {}"
        Io,               // "copy failed: {}" with the system error
        Context,          // "{context}: {system error}"
        PublishConflict,  // "publish conflict: destination already holds revision {}"
        Text,             // the text alone
        Cancelled,        // "copy failed: Model transfer cancelled by the operator"
        Panicked,         // "copy task panicked: {}"
    };

    Kind kind = Kind::Text;
    std::string text;  // message, context, revision, text or the job's failure
    std::error_code error;

    [[nodiscard]] std::string display() const;
    // The category this error has inside a `SeedError`, if any.
    [[nodiscard]] std::optional<router::FailureCategory> category() const;
};

struct SeedError {
    enum class Kind {
        Copy,            // a `CopyError`
        Remote,          // origin side, category 9
        Local,           // local side, category 10
        Mismatch,        // sizes disagree, category 8
        Other,           // no category
        RetryExhausted,  // "nfs origin: seed failed after {} attempts: {}"
    };

    Kind kind = Kind::Other;
    std::string text;
    CopyError copy;
    std::uint32_t attempts = 0;
    std::shared_ptr<const SeedError> last;  // the last error of RetryExhausted

    [[nodiscard]] static SeedError retry_exhausted(std::uint32_t attempts, SeedError last_error);

    [[nodiscard]] std::string display() const;
    [[nodiscard]] std::optional<router::FailureCategory> category() const;
    // The failure value of a command: the text, with the category when there is one.
    [[nodiscard]] router::CommandError to_failure() const;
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

inline constexpr std::string_view kCancelledByOperator = "Model transfer cancelled by the operator";

}  // namespace tamber_worker::transfer
