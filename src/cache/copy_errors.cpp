/*
 * Turns copy and seed failures into the text people read and the number a command fails with.
 * Errors travel as plain values: a kind selects the wording and the category, while a copy error's
 * cause is tracked apart from both. A seed error either wraps a copy error and defers to it, or
 * wraps an earlier seed error after retries, so text and category are found by walking inwards.
 * The conversion to a command failure joins the two results.
 */
#include "cache/copy_errors.hpp"

#include <cerrno>

#include <fmt/format.h>

namespace tamber_worker::cache {

// Any errno not listed, such as EACCES or ELOOP, counts as lasting, and `read_failure` then leaves
// the failure refused.
bool is_transient_read_error(int error) {
    switch (error) {
        case EIO:
        case ESTALE:
        case ENOENT:
        case EAGAIN:
        case EINTR:
        case ETIMEDOUT:
        case ENOMEM:
        case ENOBUFS:
        case EMFILE:
        case ENFILE:
        case ENOLCK:
        case ENOTCONN:
        case ECONNRESET:
        case ECONNABORTED:
        case EHOSTUNREACH:
        case ENETDOWN:
        case ENETUNREACH:
        case EREMOTEIO:
            return true;
        default:
            return false;
    }
}

CopyError CopyError::refusal(std::string text) {
    return {.kind = Kind::Message, .text = std::move(text), .error = {}, .cause = Cause::Refused};
}

// The errno only picks the cause and is not stored: `error` stays empty, so a caller that wants it
// shown must put it in `text`. ESTALE gives Transient, EACCES stays Refused.
CopyError CopyError::read_failure(std::string text, int error) {
    CopyError failure = refusal(std::move(text));
    if (is_transient_read_error(error)) failure.cause = Cause::Transient;
    return failure;
}

std::string CopyError::display() const {
    switch (kind) {
        case Kind::Message:
            return fmt::format("copy failed: {}", text);
        case Kind::Io:
            return fmt::format("copy failed: {}", error.message());
        case Kind::Context:
            return fmt::format("{}: {}", text, error.message());
        case Kind::PublishConflict:
            return fmt::format("publish conflict: destination already holds revision {}", text);
        case Kind::Text:
            return text;
        case Kind::Cancelled:
            return fmt::format("copy failed: {}", kCancelledByOperator);
        case Kind::Panicked:
            return fmt::format("copy task panicked: {}", text);
    }
    return text;
}

std::optional<router::FailureCategory> CopyError::category() const {
    switch (kind) {
        case Kind::Message:
        case Kind::Io:
        case Kind::Context:
            return 9;
        case Kind::Panicked:
            // 0 is a category in its own right, distinct from the empty result below.
            return 0;
        case Kind::PublishConflict:
        case Kind::Text:
        case Kind::Cancelled:
            break;
    }
    return std::nullopt;
}

SeedError SeedError::retry_exhausted(std::uint32_t attempts, SeedError last_error) {
    SeedError error;
    error.kind = Kind::RetryExhausted;
    error.attempts = attempts;
    // Copies of the returned error share this one immutable inner error.
    error.last = std::make_shared<const SeedError>(std::move(last_error));
    return error;
}

std::string SeedError::display() const {
    switch (kind) {
        case Kind::Copy:
            return copy.display();
        case Kind::RetryExhausted:
            // Nested retries repeat the prefix, one per level. With 3 attempts and a Remote error
            // "timeout" the text ends "after 3 attempts: timeout".
            return fmt::format("nfs origin: seed failed after {} attempts: {}", attempts,
                               last ? last->display() : std::string());
        case Kind::Remote:
        case Kind::Local:
        case Kind::Mismatch:
        case Kind::Other:
            break;
    }
    return text;
}

std::optional<router::FailureCategory> SeedError::category() const {
    const SeedError* error = this;
    // A chain of retries takes the category of the first error that is not one.
    while (error->kind == Kind::RetryExhausted) {
        if (!error->last) return std::nullopt;
        error = error->last.get();
    }
    switch (error->kind) {
        case Kind::Copy:
            return error->copy.category();
        case Kind::Remote:
            return 9;
        case Kind::Local:
            return 10;
        case Kind::Mismatch:
            return 8;
        case Kind::Other:
        case Kind::RetryExhausted:
            break;
    }
    return std::nullopt;
}

router::CommandError SeedError::to_failure() const {
    const auto code = category();
    // Tests whether a category is present, not its value, so a panicked copy still fails with
    // category 0.
    return code ? router::CommandError::categorized(display(), *code) : router::CommandError::message(display());
}

}  // namespace tamber_worker::cache
