/*
 * Answers the command line in stages and turns the outcome into an exit status. Informational
 * options are answered first, before logging is set up. Then come the checks that refuse an
 * argument, and only then is a subcommand run. From the refusals on, a failure ends through one
 * function, which writes the closing line and hands back the status to return.
 */
#include "subcommands/subcommands.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "core/build_info.hpp"
#include "core/config.hpp"
#include "core/early_signals.hpp"
#include "core/exit_status.hpp"
#include "transfer/release_service.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace tamber_worker::subcommands {

namespace {

const log::Target worker_main_logger{"tamber_worker"};

// Compares whole arguments at any position, so `enroll --help` is answered just like `--help`.
bool has_argument(const core::Arguments& arguments, std::string_view word) {
    return std::find(arguments.begin(), arguments.end(), word) != arguments.end();
}

void print_line(std::FILE* stream, std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

// The line the worker ends with: under TMBR_LOG_FORMAT=json one log event
// like every other line (level ERROR, whatever the filter, with the exit
// status), else "[worker] " and the text.
std::uint8_t end_with(std::string_view text, std::uint8_t status) {
    // Read from the environment here, so that the closing line follows the chosen format on its
    // own account.
    if (log::wants_json_format(std::getenv("TMBR_LOG_FORMAT"))) {
        log::write_unfiltered(log::Level::Error, worker_main_logger.name(), text, {{"exit_status", status}});
    } else {
        print_line(stderr, fmt::format("[worker] {}", text));
    }
    return status;
}

// On success this prints one line of JSON and never sets up logging. Only the failure path does,
// because the caller answers this option before its own logging set-up.
std::uint8_t answer_build_info() {
    auto info = core::BuildInfo::current();
    if (!info) {
        log::init_logging();
        worker_main_logger.error("cannot inspect the running executable", {{"error", info.error().message()}});
        return 1;
    }
    // Only here, not in the record the controller receives: an operator checks
    // before the roll-out whether this build can update itself.
    json::Value value = info->to_value();
    // Says only whether a key is embedded; the key itself is not printed.
    value["updateSigningKey"] = transfer::embedded_update_public_key().has_value();
    print_line(stdout, value.dump());
    return 0;
}

// Has no final newline, as `print_line` adds it.
constexpr std::string_view kUsage =
    "usage: tamber-worker [run]\n"
    "       tamber-worker enroll --controller wss://HOST:PORT --token-stdin\n"
    "       tamber-worker enroll --controller wss://HOST:PORT --token TOKEN\n"
    "       tamber-worker apply\n"
    "       tamber-worker install-manifest --from RENDERED.json [--own-env NAME1,NAME2]\n"
    "       tamber-worker --version | -V | --build-info\n"
    "       tamber-worker --help | -h | help\n"
    "The worker's settings (TMBR_CONTROLLER_URLS, ...) come from the environment, not from options.";

// The bare word counts only in first place, since further on it may be a value, as in `enroll
// --token help`.
bool asks_for_help(const core::Arguments& arguments) {
    return has_argument(arguments, "--help") || has_argument(arguments, "-h") ||
           (!arguments.empty() && arguments.front() == "help");
}

// The first argument that `subcommand` would not read (install-manifest checks
// its own): refused, as an option meant as a setting would otherwise be
// dropped without a word.
std::optional<std::string> unread_argument(const core::Arguments& arguments, std::string_view subcommand) {
    // Index 0 is the subcommand itself; with an empty command line the loop does not run at all.
    // For `run` and `apply` the first further argument is returned at once.
    for (std::size_t index = 1; index < arguments.size(); ++index) {
        const std::string& argument = arguments[index];
        if (subcommand == "enroll") {
            // The forms with "=" carry their value in the same argument, so nothing after them is
            // skipped.
            if (argument == "--token-stdin" || argument.starts_with("--controller=") || argument.starts_with("--token=")) {
                continue;
            }
            if (argument == "--controller" || argument == "--token") {
                ++index;  // its value, whatever it reads
                continue;
            }
        }
        return argument;
    }
    return std::nullopt;
}

// Split by subcommand because `enroll` has options to list, while the others that get here take
// none.
std::string unread_argument_text(std::string_view subcommand, std::string_view argument) {
    if (subcommand == "enroll") {
        return fmt::format("unknown enroll option '{}' (expected: --controller <url> --token-stdin | --token <token>)",
                           argument);
    }
    return fmt::format("unknown {} argument '{}' ({} takes none; its settings come from the environment: see --help)",
                       subcommand, argument, subcommand);
}

}  // namespace

std::uint8_t worker_main(core::Runtime& runtime, const core::Arguments& arguments) {
    // The order of these three blocks decides when several are given: build info wins over the
    // version, and the version over help.
    if (has_argument(arguments, "--build-info")) {
        return answer_build_info();
    }
    if (has_argument(arguments, "--version") || has_argument(arguments, "-V")) {
        print_line(stdout, fmt::format("tamber-worker {}", core::build_constants::build_id));
        return 0;
    }
    if (asks_for_help(arguments)) {
        print_line(stdout, kUsage);
        return 0;
    }

    // Must come after the informational answers, which return without it, and before anything
    // below that may log.
    log::init_logging();
    core::warn_unread_log_settings();

    // Looks at every position and runs before the subcommand's own check, so `enroll --insecure`
    // gets this explanation rather than "unknown enroll option".
    for (const std::string& argument : arguments) {
        if (argument == "--insecure" || argument == "--no-verify" || argument == "--allow-plaintext") {
            return end_with(fmt::format("refused: {} does not exist. The worker\u2194controller channel is always "
                                        "wss+mTLS with an SPKI-pinned CA \u2014 there is no degraded mode.",
                                        argument),
                            core::kExitError);
        }
    }

    // The command line is taken as text: an argument that is not UTF-8 is refused.
    for (const std::string& argument : arguments) {
        if (!util::is_valid_utf8(argument)) {
            return end_with(core::WorkerError::config("a command-line argument is not valid UTF-8").display(),
                            core::kExitError);
        }
    }

    // An empty command line means `run`. Any other first word is taken as the subcommand, so a
    // stray option in that place, such as `--foo`, ends as an unknown subcommand below.
    const std::string subcommand = arguments.empty() ? "run" : arguments.front();
    // `install-manifest` is left out because it parses and refuses its own options, and an unknown
    // name falls through to the last branch of the dispatch.
    if (subcommand == "run" || subcommand == "enroll" || subcommand == "apply") {
        if (const std::optional<std::string> unread = unread_argument(arguments, subcommand)) {
            return end_with(core::WorkerError::config(unread_argument_text(subcommand, *unread)).display(),
                            core::kExitError);
        }
    }
    // Only `run` handles a stop of its own; every other command ends by the signal, as it always did.
    if (subcommand != "run") core::restore_default_termination_signals();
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
        return end_with(fmt::format("unknown subcommand '{}' (expected: enroll | apply | install-manifest | run; see "
                                    "--help)",
                                    subcommand),
                        core::kExitError);
    }

    // A node lock held elsewhere gets an exit status of its own, so that whoever started the
    // worker can tell it from the other errors.
    if (!result) {
        return end_with(result.error().display(), result.error().kind == core::WorkerError::Kind::NodeLockHeld
                                                      ? core::kExitNodeLockHeld
                                                      : core::kExitError);
    }
    // Not always 0: `apply` returns 70 as a plain result when the crash-loop check tells it not to
    // proceed, and that passes through without a closing line from here.
    return *result;
}

}  // namespace tamber_worker::subcommands
