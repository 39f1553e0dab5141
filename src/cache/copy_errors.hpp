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

    // What the failure says about the tree being read, for a caller that
    // keeps or discards what it staged from it: refused (the tree as it
    // stands may not be staged: a link that leads out, an entry swapped while
    // it was read, an unsupported or too deep entry, too many entries), could
    // not be read for now (an I/O error, a stale handle, an entry renamed
    // away: the next attempt may read it), or neither (a write that failed, a
    // cancellation, …). The display text does not depend on it.
    enum class Cause { Other, Refused, Transient };

    Kind kind = Kind::Text;
    std::string text;  // message, context, revision, text or the job's failure
    std::error_code error;
    Cause cause = Cause::Other;

    // "copy failed: {text}", refused.
    [[nodiscard]] static CopyError refusal(std::string text);
    // "copy failed: {text}" for a read of the source that failed with
    // `error` (an errno value): transient when a later attempt may succeed
    // (`is_transient_read_error`), else refused.
    [[nodiscard]] static CopyError read_failure(std::string text, int error);

    [[nodiscard]] bool refused() const { return cause == Cause::Refused; }
    [[nodiscard]] bool transient() const { return cause == Cause::Transient; }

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

// Read errors a later attempt may not meet: the device or the server failed
// (EIO, ESTALE, time-outs, lost connections), resources ran short, or an
// entry was renamed or removed after it was listed (ENOENT).
[[nodiscard]] bool is_transient_read_error(int error);

inline constexpr std::string_view kCancelledByOperator = "Model transfer cancelled by the operator";

}  // namespace tamber_worker::cache
