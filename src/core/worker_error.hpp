// The error of every top-level operation: the subcommands and the start-up of `run`.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace tamber_worker::core {

struct WorkerError {
    enum class Kind {
        Io,
        Json,
        Tls,
        PinVerification,
        EnrollmentTokenMalformed,
        EnrollHttp,
        TokenlessEnrollmentRefused,
        CertificateGeneration,
        IdentityStore,
        NotEnrolled,
        WebSocket,
        Config,
        NodeLockHeld,
        NodeLockAcquire,
    };

    Kind kind = Kind::Config;
    // The payload text: the message of Io/Json/Tls/…/Config, the body of
    // EnrollHttp, the path of NodeLockHeld/NodeLockAcquire.
    std::string text;
    // EnrollHttp: the HTTP status.
    std::uint16_t status = 0;
    // NodeLockAcquire: the I/O error's text.
    std::string io_text;
    // NodeLockHeld: the holding program's name when it is not a worker.
    std::string program;

    static WorkerError io(std::string message) { return {Kind::Io, std::move(message)}; }
    static WorkerError io(const std::error_code& error) { return {Kind::Io, error.message()}; }
    static WorkerError json(std::string message) { return {Kind::Json, std::move(message)}; }
    static WorkerError tls(std::string message) { return {Kind::Tls, std::move(message)}; }
    static WorkerError pin_verification(std::string message) { return {Kind::PinVerification, std::move(message)}; }
    static WorkerError token_malformed(std::string message) {
        return {Kind::EnrollmentTokenMalformed, std::move(message)};
    }
    static WorkerError enroll_http(std::uint16_t status, std::string body) {
        return {Kind::EnrollHttp, std::move(body), status};
    }
    static WorkerError tokenless_refused(std::string message) {
        return {Kind::TokenlessEnrollmentRefused, std::move(message)};
    }
    static WorkerError certificate_generation(std::string message) {
        return {Kind::CertificateGeneration, std::move(message)};
    }
    static WorkerError identity_store(std::string message) { return {Kind::IdentityStore, std::move(message)}; }
    static WorkerError not_enrolled() { return {Kind::NotEnrolled, {}}; }
    static WorkerError websocket(std::string message) { return {Kind::WebSocket, std::move(message)}; }
    static WorkerError config(std::string message) { return {Kind::Config, std::move(message)}; }
    static WorkerError node_lock_held(std::string path) { return {Kind::NodeLockHeld, std::move(path)}; }
    static WorkerError node_lock_acquire(std::string path, std::string error) {
        return {Kind::NodeLockAcquire, std::move(path), 0, std::move(error)};
    }

    // The display text, exactly as the operator sees it after "[worker] ".
    [[nodiscard]] std::string display() const;
};

}  // namespace tamber_worker::core
