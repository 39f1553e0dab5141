/*
 * Turns transfer errors into the text shown for them. Some kinds have fixed words; the others use
 * the stored text, bare, prefixed or joined from the attempts. Both switches name each kind and
 * have no default, so a compiler that checks enum switches can point out a kind added later.
 */
#include "transfer/errors.hpp"

#include <fmt/format.h>

namespace tamber_worker::transfer {

std::string DownloadError::display() const {
    switch (kind) {
        case Kind::GrantRejected:
            return "peer transfer grant rejected";
        case Kind::RangeIgnored:
            return "source ignored the requested byte range";
        case Kind::Cancelled:
            return std::string(kCancelledByOperator);
        case Kind::Message:
            break;
    }
    return message;
}

std::string FetchError::display() const {
    switch (kind) {
        case Kind::Client:
            return fmt::format("build peer transfer client: {}", text);
        case Kind::Origin:
            // Without a stored SeedError the plain text is used instead.
            return origin ? origin->display() : text;
        case Kind::NoOrigin:
            return "shared origin is unavailable";
        case Kind::Cancelled:
            return std::string(kCancelledByOperator);
        case Kind::HashTask:
            return fmt::format("hash task failed: {}", text);
        case Kind::AllSourcesFailed: {
            std::string listed;
            for (const FetchAttempt& attempt : attempts) {
                // Two attempts read, for example, "peer integrity check: E1; origin: E2", with the
                // separator before each entry but the first.
                if (!listed.empty()) listed += "; ";
                listed += attempt.label;
                if (attempt.integrity) listed += " integrity check";
                listed += ": ";
                listed += attempt.error;
            }
            return fmt::format("all assigned sources failed for {} ({})", text, listed);
        }
        case Kind::Invalid:
        case Kind::Io:
        case Kind::Transfer:
        case Kind::Integrity:
        case Kind::Grant:
        case Kind::Admission:
            break;
    }
    return text;
}

}  // namespace tamber_worker::transfer
