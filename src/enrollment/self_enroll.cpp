#include "enrollment/self_enroll.hpp"

#include <fmt/format.h>

#include "enrollment/enroll.hpp"
#include "enrollment/enroll_flow.hpp"
#include "node/health.hpp"
#include "node/identity.hpp"
#include "node/trusted_file.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

// GCC 12 misreads the coroutine frame's own operator new/delete pair as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::enrollment {

namespace {
const log::Target self_enroll_logger{"tamber_worker::self_enroll"};

// A published token is about a hundred bytes; a file far larger than that is
// not a token, and reading it whole could exhaust the memory.
constexpr std::size_t kTokenFileLimit = 64 * 1024;
}  // namespace

std::expected<std::string, core::IoError> read_local_enroll_file(const std::string& path) {
    // The token enrolls the host with whichever controller it names: it is
    // taken only from a file another user could not have chosen.
    auto file = node::read_trusted_file(path, kTokenFileLimit);
    if (!file) return std::unexpected(node::as_io_error(file.error()));
    if (!util::is_valid_utf8(file->bytes)) {
        return std::unexpected(core::IoError::invalid_data("stream did not contain valid UTF-8"));
    }
    return std::move(file->bytes);
}

std::string unreadable_token_file_problem(const std::string& path, const core::IoError& error) {
    // The trusted file's texts name the file themselves.
    if (error.text.starts_with(path)) return error.text;
    return fmt::format("{}: {}", path, error.text);
}

bool say_unreadable_local_enroll_file(const std::string& path, const core::IoError& error) {
    return core::warn_unusable_setting("TMBR_SELF_ENROLL_FILE", path, unreadable_token_file_problem(path, error),
                                       kUnreadableTokenFileUsed);
}

boost::asio::awaitable<bool> read_local_enroll_token(core::WorkerConfig settings, std::string controller_address,
                                                     std::optional<std::string> dead_ca_pin) {
    if (!settings.self_enroll_file) {
        co_return false;
    }
    const std::string path = *settings.self_enroll_file;
    node::set_health_enrollment_mode(true);

    auto content = read_local_enroll_file(path);
    if (!content) {
        // A missing file is awaited; one that is there and cannot be read is a setting to fix.
        if (content.error().not_found()) {
            self_enroll_logger.warn("cannot read local enrollment file", {{"path", path}, {"error", content.error().text}});
        } else if (!say_unreadable_local_enroll_file(path, content.error())) {
            self_enroll_logger.info("cannot read local enrollment file", {{"path", path}, {"error", content.error().text}});
        }
        co_return false;
    }
    const std::string token(util::trim_white_space(*content));
    if (token.empty()) {
        self_enroll_logger.warn("local enrollment file is empty", {{"path", path}});
        co_return false;
    }
    if (dead_ca_pin) {
        // A text that is no token passes here and is refused by the enrollment.
        if (auto parsed = parse_enroll_token(token); parsed && parsed->ca_pin == *dead_ca_pin) {
            self_enroll_logger.info(
                "the published local token still carries the dead CA pin \u2014 waiting for the controller to "
                "republish it",
                {{"path", path}});
            co_return false;
        }
    }

    self_enroll_logger.info("trying controller-managed local re-enrollment", {{"path", path}});
    auto enrolled = co_await enroll_with_token(std::move(controller_address), token);
    if (!enrolled) {
        self_enroll_logger.warn("local re-enrollment is not ready; retrying after backoff", {{"error", enrolled.error().display()}});
        co_return false;
    }
    node::set_health_enrollment_mode(false);
    self_enroll_logger.info("local worker re-enrolled; reconnecting with the replacement certificate");
    co_return true;
}

}  // namespace tamber_worker::enrollment
