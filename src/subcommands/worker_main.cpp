#include "subcommands/subcommands.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "core/build_info.hpp"
#include "core/config.hpp"
#include "core/exit_status.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace tamber_worker::subcommands {

namespace {

const log::Target worker_main_logger{"tamber_worker"};

bool has_argument(const core::Arguments& arguments, std::string_view word) {
    return std::find(arguments.begin(), arguments.end(), word) != arguments.end();
}

void print_line(std::FILE* stream, std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

std::uint8_t answer_build_info() {
    auto info = core::BuildInfo::current();
    if (!info) {
        log::init_logging();
        worker_main_logger.error("cannot inspect the running executable", {{"error", info.error().message()}});
        return 1;
    }
    print_line(stdout, info->to_value().dump());
    return 0;
}

}  // namespace

std::uint8_t worker_main(core::Runtime& runtime, const core::Arguments& arguments) {
    if (has_argument(arguments, "--build-info")) {
        return answer_build_info();
    }
    if (has_argument(arguments, "--version") || has_argument(arguments, "-V")) {
        print_line(stdout, fmt::format("tamber-worker {}", core::build_constants::build_id));
        return 0;
    }

    log::init_logging();
    core::warn_unread_log_settings();

    for (const std::string& argument : arguments) {
        if (argument == "--insecure" || argument == "--no-verify" || argument == "--allow-plaintext") {
            print_line(stderr, fmt::format("[worker] refused: {} does not exist. The worker\u2194controller channel is "
                                           "always wss+mTLS with an SPKI-pinned CA \u2014 there is no degraded mode (D11).",
                                           argument));
            return 1;
        }
    }

    // The command line is taken as text: an argument that is not UTF-8 is refused.
    for (const std::string& argument : arguments) {
        if (!util::is_valid_utf8(argument)) {
            print_line(stderr, fmt::format("[worker] {}",
                                           core::WorkerError::config("a command-line argument is not valid UTF-8").display()));
            return 1;
        }
    }

    const std::string subcommand = arguments.empty() ? "run" : arguments.front();
    core::SubcommandResult result;
    if (subcommand == "run") {
        result = run_subcommand(runtime, arguments);
    } else if (subcommand == "enroll") {
        result = enroll_subcommand(runtime, arguments);
    } else if (subcommand == "apply") {
        result = apply_subcommand(runtime, arguments);
    } else if (subcommand == "install-manifest") {
        result = install_manifest_subcommand(runtime, arguments);
    } else {
        print_line(stderr, fmt::format("[worker] unknown subcommand '{}' (expected: enroll | apply | install-manifest | run)",
                                       subcommand));
        return 1;
    }

    if (!result) {
        print_line(stderr, fmt::format("[worker] {}", result.error().display()));
        return result.error().kind == core::WorkerError::Kind::NodeLockHeld ? core::kExitNodeLockHeld : core::kExitError;
    }
    return *result;
}

}  // namespace tamber_worker::subcommands
