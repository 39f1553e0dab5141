// The `enroll` subcommand: joins this host to a controller with an enrollment
// token, unless an identity is already in place.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <iterator>

#include <fmt/format.h>

#include "subcommands/subcommands.hpp"
#include "enrollment/controller_url.hpp"
#include "enrollment/enroll_flow.hpp"
#include "node/identity.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace tamber_worker::subcommands {

namespace {

const log::Target enroll_logger{"tamber_worker"};

// Flushed line by line, so that the first message is seen before the enrollment runs, even when
// the output goes to a pipe.
void print_output_line(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Reads to the end of the input, not just one line. Trimming drops the newline that `echo` adds,
// so "abc\n" gives "abc"; input of white space alone gives an empty string, which the caller
// refuses.
std::expected<std::string, core::WorkerError> read_token_from_stdin() {
    std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    if (std::cin.bad()) {
        return std::unexpected(core::WorkerError::io("cannot read standard input"));
    }
    if (!util::is_valid_utf8(input)) {
        return std::unexpected(core::WorkerError::io("stream did not contain valid UTF-8"));
    }
    return std::string(util::trim_white_space(input));
}

std::expected<void, core::WorkerError> run_enrollment(core::Runtime& runtime, std::string address, std::string token) {
    return core::run_main_task(runtime, enrollment::enroll_with_token(std::move(address), std::move(token)),
                         "enrollment ended unexpectedly");
}

}  // namespace

// The address is checked before the identity is looked up, so a bad one is refused even on an
// enrolled host. The token comes last, as an enrolled host needs none.
core::SubcommandResult enroll_subcommand(core::Runtime& runtime, const core::Arguments& arguments) {
    const auto address = core::option_value(arguments, "--controller");
    if (!address) {
        return std::unexpected(core::WorkerError::config("enroll needs --controller wss://host:port"));
    }
    if (auto checked = enrollment::check_controller_url(*address); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    const auto directory = node::identity_dir();
    // Running the command again therefore succeeds with status 0 and leaves standard input unread.
    if (node::load_identity(directory)) {
        enroll_logger.info("already enrolled; keeping the persisted identity");
        return 0;
    }

    std::string token;
    // Standard input wins when both token options are given; the value of `--token` is then not
    // looked at.
    if (std::find(arguments.begin(), arguments.end(), "--token-stdin") != arguments.end()) {
        auto read = read_token_from_stdin();
        if (!read) {
            return std::unexpected(std::move(read.error()));
        }
        // Told apart from the check further down, so that the message names the empty pipe rather
        // than a missing option.
        if (read->empty()) {
            return std::unexpected(core::WorkerError::config(
                "enroll --token-stdin: the token read from standard input was empty"));
        }
        token = std::move(*read);
    } else {
        // An absent option becomes an empty string, so that a missing and an empty token meet the
        // same refusal below.
        token = core::option_value(arguments, "--token").value_or("");
    }
    if (token.empty()) {
        return std::unexpected(core::WorkerError::config("enroll needs --token-stdin (or --token for interactive compatibility)"));
    }

    print_output_line(fmt::format("[worker] enrolling against {} ...", *address));
    // The address is copied, while the token is moved out and must not be used after this call.
    if (auto enrolled = run_enrollment(runtime, *address, std::move(token)); !enrolled) {
        return std::unexpected(std::move(enrolled.error()));
    }
    print_output_line(fmt::format("[worker] enrolled. Identity persisted under {}. Start the worker with "
                                  "`systemctl restart tamber-worker` (or run `tamber-worker` by hand).",
                           directory.string()));
    return 0;
}

}  // namespace tamber_worker::subcommands
