/*
 * Turns a worker error into the one line an operator reads. The kind picks the wording and decides
 * what the shared string fields mean: `text` is a message for most kinds, a response body for
 * EnrollHttp and a path for the two node lock kinds.
 */
#include "core/worker_error.hpp"

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace tamber_worker::core {

std::string WorkerError::display() const {
    switch (kind) {
        case Kind::Io: return fmt::format("io: {}", text);
        case Kind::Json: return fmt::format("json: {}", text);
        case Kind::Tls: return fmt::format("tls: {}", text);
        case Kind::PinVerification: return fmt::format("pin verification failed: {}", text);
        case Kind::EnrollmentTokenMalformed: return fmt::format("enrollment token malformed: {}", text);
        // The body is the peer's: escaped and cut.
        case Kind::EnrollHttp: return fmt::format("enroll HTTP {}: {}", status, util::printable_excerpt(text));
        case Kind::TokenlessEnrollmentRefused:
            return fmt::format("tokenless enrollment refused; an explicit enrollment token is required: {}", text);
        case Kind::CertificateGeneration: return fmt::format("certificate/key generation: {}", text);
        case Kind::IdentityStore: return fmt::format("identity store: {}", text);
        case Kind::NotEnrolled:
            return "not enrolled: run `tamber-worker enroll --controller <wss-url> --token <tb_enroll_...>` first";
        case Kind::WebSocket: return fmt::format("websocket: {}", text);
        case Kind::Config: return fmt::format("config: {}", text);
        // The holder's pid (or "unknown") rides in `io_text`.
        case Kind::NodeLockHeld:
            // The factory sets only the path, so pid and program appear only if filled in on the
            // error afterwards. With `io_text` "812" and `program` "backup" this gives "(pid 812,
            // backup, node lock: ...)".
            if (!program.empty()) {
                return fmt::format("another program holds the tamber-worker node lock (pid {}, {}, node lock: {}): "
                                   "the worker starts once it has ended",
                                   io_text, program, text);
            }
            return fmt::format("another tamber-worker process is already running (pid {}, node lock: {})", io_text,
                               text);
        case Kind::NodeLockAcquire:
            // Path first, then the reason: the reverse of the order above. Both are strings, so a
            // swap would still compile.
            return fmt::format("cannot acquire the tamber-worker node lock at {}: {}", text, io_text);
    }
    // Reached only when `kind` holds no listed enumerator; without a default label, compilers can
    // warn about an unhandled kind.
    return text;
}

}  // namespace tamber_worker::core
