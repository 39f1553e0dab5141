// The informational half of the command line, through the real binary.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <sstream>
#include <regex>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/build_info.hpp"
#include "support/child_process.hpp"
#include "transfer/release_service.hpp"
#include "util/json.hpp"

namespace tamber_worker {
namespace {

using testing::run_worker;

constexpr const char* kRefusal =
    "[worker] refused: {} does not exist. The worker\u2194controller channel is always wss+mTLS with an SPKI-pinned "
    "CA \u2014 there is no degraded mode.\n";

// Puts the option where the two characters "{}" stand; the text is never used as a format string.
std::string refusal(const std::string& option) {
    std::string text = kRefusal;
    text.replace(text.find("{}"), 2, option);
    return text;
}

// The most talkative log settings, so that any log line written on the way would show up on
// standard error.
testing::ChildOptions noisy_logging() {
    testing::ChildOptions options;
    options.env = {{"SPDLOG_LEVEL", "trace"}, {"TMBR_LOG_FORMAT", "json"}};
    return options;
}

// The option is found wherever it stands, and it wins over a refused option and over an unknown
// subcommand.
TEST(CommandLine, VersionAnywhereOnTheLine) {
    // regex_match must cover the whole output, so anything before or after the one line fails the
    // test.
    const std::regex version_line("tamber-worker [0-9]{14}-[0-9a-f]{40}\n");
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"--version"}, {"-V"}, {"enroll", "--version"}, {"run", "-V", "--insecure"}, {"bogus", "-V"}}) {
        const auto result = run_worker(arguments, noisy_logging());
        EXPECT_EQ(result.exit_code, 0) << arguments.front();
        EXPECT_TRUE(std::regex_match(result.out, version_line)) << result.out;
        EXPECT_EQ(result.err, "") << "the informational options must leave the log silent";
    }
}

// --build-info stands between two ways of asking for the version and still decides the output.
TEST(CommandLine, BuildInfoWinsAndDescribesTheRunningExecutable) {
    const auto result = run_worker({"-V", "enroll", "--build-info", "--version"}, noisy_logging());
    ASSERT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    ASSERT_FALSE(result.out.empty());
    EXPECT_EQ(result.out.back(), '\n');
    // The first newline is also the last character, so there is just one.
    EXPECT_EQ(result.out.find('\n'), result.out.size() - 1) << "one line";

    auto info = json::parse(result.out);
    ASSERT_TRUE(info.has_value());
    std::vector<std::string> keys;
    for (const auto& [key, value] : info->items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"buildId", "buildProfile", "builtAt", "commit", "dirty",
                                               "artifactSha256", "protocolRevision", "updateSigningKey"}));
    EXPECT_EQ((*info)["updateSigningKey"], transfer::embedded_update_public_key().has_value());
    const std::string build_id = (*info)["buildId"];
    const std::string built_at = (*info)["builtAt"];
    const std::string commit = (*info)["commit"];
    // Has to hold before the substr calls below, which throw when the offset lies beyond the end.
    ASSERT_EQ(build_id.size(), 55u);
    ASSERT_TRUE(std::regex_match(built_at, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z")));
    // Both times must be the same instant: "2024-01-02T03:04:05Z" without its punctuation is
    // 20240102030405, the form that begins the build id.
    std::string digits;
    for (char c : built_at) {
        if (std::isdigit(static_cast<unsigned char>(c))) digits.push_back(c);
    }
    EXPECT_EQ(build_id.substr(0, 14), digits);
    EXPECT_EQ(build_id.substr(15), commit);
    EXPECT_TRUE((*info)["dirty"].is_boolean());
    const std::string profile = (*info)["buildProfile"];
    EXPECT_TRUE(profile == "debug" || profile == "release");
    EXPECT_TRUE(std::regex_match(std::string((*info)["protocolRevision"]), std::regex("[0-9a-f]{64}")));
    // The worker hashed itself while running; this hashes the binary on disk, and the two must
    // agree.
    EXPECT_EQ((*info)["artifactSha256"], *core::sha256_file_hex(TMBR_WORKER_BINARY));
}

// The message names the first refused option on the line, not the first argument. The last case
// shows that this check comes before the one for the subcommand.
TEST(CommandLine, RefusedOptionsNameTheFirstOne) {
    struct Case {
        std::vector<std::string> arguments;
        std::string named;
    };
    const Case cases[] = {
        {{"--insecure"}, "--insecure"},
        {{"run", "--no-verify"}, "--no-verify"},
        {{"--allow-plaintext", "run"}, "--allow-plaintext"},
        {{"enroll", "--no-verify", "--insecure"}, "--no-verify"},
        {{"nonsense", "--allow-plaintext"}, "--allow-plaintext"},
    };
    for (const auto& c : cases) {
        const auto result = run_worker(c.arguments);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, refusal(c.named));
        EXPECT_EQ(result.out, "");
    }
}

// The first argument is taken as the subcommand whatever it looks like: an option, an empty text
// or a name in the wrong case. The valid "run" after it does not help.
TEST(CommandLine, UnknownSubcommandNamesTheFirstArgument) {
    for (const std::string first : {"status", "--controller", "RUN", ""}) {
        const auto result = run_worker({first, "run"});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, "[worker] unknown subcommand '" + first +
                                  "' (expected: enroll | apply | install-manifest | run; see --help)\n");
    }
}

TEST(CommandLine, HelpPrintsTheUsageAnywhereOnTheLine) {
    // In the last case --controller has no value, yet help is printed before that could matter.
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"help"}, {"run", "--help"}, {"enroll", "-h", "--controller"}}) {
        SCOPED_TRACE(arguments.front());
        const auto result = run_worker(arguments, noisy_logging());
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_TRUE(result.out.starts_with("usage: tamber-worker [run]\n")) << result.out;
        EXPECT_NE(result.out.find("tamber-worker enroll --controller wss://HOST:PORT --token-stdin\n"),
                  std::string::npos);
        // Every way of asking for it is listed, the bare word too.
        EXPECT_NE(result.out.find("tamber-worker --help | -h | help\n"), std::string::npos) << result.out;
        EXPECT_EQ(result.err, "");
    }
}

// An option meant as a setting (`run --controller …`) would otherwise be
// dropped without a word while the worker runs with other settings.
TEST(CommandLine, ArgumentsASubcommandDoesNotReadAreRefused) {
    struct Case {
        std::vector<std::string> arguments;
        std::string error;
    };
    // In the last case "--verbose" is the value of --token and so not an unknown option, and
    // "--token=" carries an empty value. Both are accepted, and the error is about the missing
    // --controller.
    const std::vector<Case> cases{
        {{"run", "--controller", "wss://ctl.lab:8443"},
         "unknown run argument '--controller' (run takes none; its settings come from the environment: see --help)"},
        {{"apply", "now"},
         "unknown apply argument 'now' (apply takes none; its settings come from the environment: see --help)"},
        {{"enroll", "--controller", "wss://ctl.lab:8443", "--token-stdin", "--verbose"},
         "unknown enroll option '--verbose' (expected: --controller <url> --token-stdin | --token <token>)"},
        // Its own options pass, values included, and reach its own checks.
        {{"enroll", "--token", "--verbose", "--token="}, "enroll needs --controller wss://host:port"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.arguments.back());
        const auto result = run_worker(item.arguments);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, "[worker] config: " + item.error + "\n");
        EXPECT_EQ(result.out, "");
    }
}

// The log settings are read while logging is set up, before it can say
// anything: a value that does not read is said once as soon as it can be, in
// the format chosen, with what is used instead.
TEST(CommandLine, LogSettingsThatDoNotReadAreSaidOnceLoggingIsUp) {
    struct Case {
        std::map<std::string, std::string> env;
        std::vector<std::string> said;  // one line each, in this order
    };
    // The first case has two bad values, so both defaults apply and the warnings come out as text.
    // In the second " JSON " is accepted despite its case and blanks, so the one warning, about
    // the level, is in JSON. The third has nothing to report.
    const std::vector<Case> cases{
        {{{"SPDLOG_LEVEL", "loud"}, {"TMBR_LOG_FORMAT", "xml"}},
         {"setting=SPDLOG_LEVEL value=loud using=info", "setting=TMBR_LOG_FORMAT value=xml using=text"}},
        {{{"SPDLOG_LEVEL", "warn,=debug"}, {"TMBR_LOG_FORMAT", " JSON "}},
         {R"("setting":"SPDLOG_LEVEL","value":"warn,=debug","using":"info")"}},
        {{{"SPDLOG_LEVEL", "warn"}, {"TMBR_LOG_FORMAT", "Text"}}, {}},
    };
    for (const Case& item : cases) {
        testing::ChildOptions options;
        options.env = item.env;
        // An unknown subcommand ends the worker at once, but only after logging is up, so the
        // warnings can be seen without a configured worker.
        const auto result = run_worker({"bogus"}, options);
        SCOPED_TRACE(result.err);
        EXPECT_EQ(result.exit_code, 1);
        std::vector<std::string> warnings;
        std::istringstream lines(result.err);
        for (std::string line; std::getline(lines, line);) {
            // Standard error also carries the message about the subcommand, so only the lines
            // about ignored settings are collected.
            if (line.find("a setting is ignored: its value does not read") != std::string::npos) warnings.push_back(line);
        }
        // Checks that nothing is said twice, and keeps the index into item.said below within
        // range.
        ASSERT_EQ(warnings.size(), item.said.size());
        for (std::size_t i = 0; i < warnings.size(); ++i) {
            EXPECT_NE(warnings[i].find("WARN"), std::string::npos);
            EXPECT_NE(warnings[i].find(item.said[i]), std::string::npos) << item.said[i];
        }
    }
}

// The bytes 0xFF and 0xFE occur nowhere in UTF-8. The argument is refused although it stands as an
// option's value.
TEST(CommandLine, ArgumentThatIsNotUtf8IsRefused) {
    const auto result = run_worker({"enroll", "--token", "\xff\xfe"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "[worker] config: a command-line argument is not valid UTF-8\n");
}

// Runs the worker with its standard error on a pipe whose reader is gone (a log
// collector that restarted) and the default SIGPIPE disposition, whatever the
// test runner's is. The wait status.
int wait_status_with_stderr_unread(const std::vector<std::string>& arguments) {
    int fds[2];
    // Close-on-exec keeps the child from inheriting either end under its own number; a reading end
    // left open there would keep the pipe from counting as broken. The -1 returned on failure
    // reads neither as an exit nor as a signal, so the caller's WIFEXITED check fails.
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    ::close(fds[0]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // The copy made on descriptor 2 does not carry the close-on-exec flag, so it is the one end of
    // the pipe the worker keeps.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // An ignored signal stays ignored across exec. If the test runner ignores SIGPIPE, the worker
    // would survive for that reason alone and the test would prove nothing, so the default is
    // restored in the child.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv{TMBR_WORKER_BINARY};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // These pointers lead into the strings of argv, which must not change from here until the
    // spawn. The null ends the list, as exec requires.
    std::vector<char*> args;
    for (auto& argument : argv) args.push_back(argument.data());
    args.push_back(nullptr);
    // The trace level makes the worker write as much as it can to the broken pipe. These two
    // variables are its whole environment.
    std::string level = "SPDLOG_LEVEL=trace";
    std::string path = "PATH=/usr/bin:/bin";
    char* env[] = {level.data(), path.data(), nullptr};

    pid_t pid = 0;
    // posix_spawn returns the error number itself, so the result is compared with 0 and errno is
    // not read.
    const int spawned = ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(fds[1]);
    if (spawned != 0) return -1;
    int status = 0;
    // A signal arriving in the test process can interrupt the wait; it is then repeated, or the
    // status would stay 0 and look like a clean exit.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

TEST(CommandLine, UnreadStandardErrorDoesNotKillTheProcess) {
    // Each of these ends in an error that the worker reports on standard error, so it does write
    // to the broken pipe before it exits with 1.
    for (const auto& arguments : std::vector<std::vector<std::string>>{{"bogus"}, {"run", "--insecure"}, {"enroll"}}) {
        SCOPED_TRACE(arguments.front());
        const int status = wait_status_with_stderr_unread(arguments);
        // Checked before the exit status so that a death by SIGPIPE is reported with its signal
        // number.
        ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
    }
}

}  // namespace
}  // namespace tamber_worker
