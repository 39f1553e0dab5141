// The failures of copying or publishing a model tree between caches
// (`CopyError`) and of transfers from or to the shared origin (`SeedError`).
// Each renders the text the controller and the logs see; a `SeedError` also
// carries the failure category of the command it ends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "router/module.hpp"

namespace tamber_worker::cache {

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

inline constexpr std::string_view kCancelledByOperator = "Model transfer cancelled by the operator";

}  // namespace tamber_worker::cache
