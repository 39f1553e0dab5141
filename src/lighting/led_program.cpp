/*
 * Runs the LED program named in the manifest and returns its exit code and output as JSON. The
 * request's arguments are checked against a small character set before anything starts. The
 * program is then spawned directly, without a shell, on the blocking executor, where both output
 * pipes are drained until they close and the process is reaped. Failing to start it is an error,
 * while a non-zero exit is a normal reply with ok set to false.
 */
#include "lighting/led_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "node/manifest.hpp"
#include "util/blocking.hpp"
#include "util/run_program.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace tamber_worker::lighting {

namespace {

using router::CommandError;

// What is kept of each output stream; the rest is read and dropped so the
// program never stalls on a full pipe.
constexpr std::size_t kOutputLimit = 1 << 20;

struct ProgramRun {
    std::string out;
    std::string err;
    // The exit status; none when a signal ended the program.
    std::optional<int> code;
};

std::string errno_text(int error) { return std::system_category().message(error); }

// Starts `program` (exactly this path, no search) and waits for it. Blocking.
std::expected<ProgramRun, std::string> run_program_bounded(const std::string& program,
                                                           const std::vector<std::string>& arguments) {
    std::array<int, 2> out_pipe{-1, -1};
    std::array<int, 2> err_pipe{-1, -1};
    if (::pipe2(out_pipe.data(), O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
    // Each descriptor gets an owner as soon as it exists, so the early returns below close what
    // was opened. Close-on-exec keeps the pipe ends out of other programs that are started
    // meanwhile.
    util::UniqueFd out_read(out_pipe[0]);
    util::UniqueFd out_write(out_pipe[1]);
    if (::pipe2(err_pipe.data(), O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
    util::UniqueFd err_read(err_pipe[0]);
    util::UniqueFd err_write(err_pipe[1]);

    util::ChildFileActions actions;
    actions.empty_input().stream(out_write.get(), 1).stream(err_write.get(), 2);
    // posix_spawn takes mutable pointers, hence the casts. The array starts with the program path,
    // ends with a null pointer and borrows the strings, which outlive the call.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const util::ChildEnvironment environment({});
    const util::ChildSpawnAttributes attributes;
    pid_t pid = 0;
    const posix_spawn_file_actions_t* file_actions = actions.get();
    // An error from building the file actions takes precedence, and nothing is spawned then.
    // posix_spawn returns its error code instead of setting errno, so both go through the same
    // check.
    const int spawned = actions.error() != 0 ? actions.error()
                                             : ::posix_spawn(&pid, program.c_str(), file_actions, attributes.get(),
                                                             argv.data(), environment.envp());
    if (spawned != 0) return std::unexpected(errno_text(spawned));
    // The parent has to drop its copies of the write ends, or the pipes would never report end of
    // file and the loop below would not finish.
    out_write.reset();
    err_write.reset();

    ProgramRun run;
    std::array<pollfd, 2> streams{pollfd{out_read.get(), POLLIN, 0}, pollfd{err_read.get(), POLLIN, 0}};
    std::array<std::string*, 2> sinks{&run.out, &run.err};
    std::array<char, 65536> buffer;
    while (streams[0].fd >= 0 || streams[1].fd >= 0) {
        // Waits on both streams at once without a time limit. Reading one to its end first could
        // block the program on the other's full pipe.
        if (::poll(streams.data(), streams.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (std::size_t i = 0; i < streams.size(); ++i) {
            if (streams[i].fd < 0 || streams[i].revents == 0) continue;
            const ssize_t got = ::read(streams[i].fd, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) continue;
            // End of file and read errors both retire the stream. poll ignores negative
            // descriptors, and the loop ends once both are -1.
            if (got <= 0) {
                streams[i].fd = -1;
                continue;
            }
            std::string& sink = *sinks[i];
            // With 1,048,000 bytes stored, a read of 65,536 keeps 576 and reaches the limit of
            // 1,048,576. Later reads keep 0 bytes but still empty the pipe.
            const std::size_t keep = std::min<std::size_t>(static_cast<std::size_t>(got), kOutputLimit - sink.size());
            sink.append(buffer.data(), keep);
        }
    }
    int status = 0;
    // Collects the exit status so that no zombie process remains; an interrupted wait is repeated.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(errno_text(errno));
    }
    if (WIFEXITED(status)) run.code = WEXITSTATUS(status);
    return run;
}

}  // namespace

bool led_argument_allowed(std::string_view argument) {
    // The limit is 64 bytes, and an empty argument is refused too.
    if (argument.empty() || argument.size() > 64) return false;
    for (const char c : argument) {
        // Spaces, slashes, quotes and bytes outside ASCII are not in the set, so "--color=#ff0000"
        // passes and "/tmp/x" does not.
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#' ||
                             c == ',' || c == '-' || c == '.' || c == '=' || c == '_';
        if (!allowed) return false;
    }
    return true;
}

boost::asio::awaitable<router::CommandResult> run_led_program(json::Value payload, const router::ModuleContext& context) {
    auto manifest = node::Manifest::from_json(context.manifest_path);
    if (!manifest) co_return std::unexpected(CommandError::message(fmt::format("cannot read manifest: {}", manifest.error().text)));
    std::vector<std::string> arguments;
    if (const json::Value* args = json::member_of(payload, "args"); args != nullptr && args->is_array()) {
        for (const json::Value& item : *args) {
            // Items that are not strings are skipped without an error, and a missing or non-array
            // args means no arguments.
            if (item.is_string()) arguments.push_back(item.get<std::string>());
        }
    }
    // Tested before the arguments, so a worker without an LED program reports the missing
    // capability even for a bad request.
    if (!manifest->led_binary || util::is_blank(*manifest->led_binary)) {
        co_return std::unexpected(CommandError::capability_unavailable("no ledBinary configured in the manifest"));
    }
    for (const std::string& argument : arguments) {
        if (!led_argument_allowed(argument)) {
            co_return std::unexpected(CommandError::bad_payload("led argument contains characters that are not allowed"));
        }
    }
    // The path exactly as written: blanks around it make it another path.
    auto job = [program = *manifest->led_binary, arguments = std::move(arguments)] {
        // The job owns its copies of the path and arguments, so it does not depend on the manifest
        // object.
        return run_program_bounded(program, arguments);
    };
    // Waiting for the program can take any length of time, so it is handed to the blocking
    // executor while the coroutine is suspended.
    auto run = co_await util::run_blocking(context.blocking.get(), std::move(job));
    if (!run) co_return std::unexpected(CommandError::message(fmt::format("failed to exec led binary: {}", run.error())));
    json::Value reply = json::Value::object();
    // After a signal there is no exit code. The empty optional does not equal 0, so ok is false
    // and code is null.
    reply["ok"] = run->code == 0;
    reply["code"] = run->code ? json::Value(*run->code) : json::Value(nullptr);
    // Program output can be any bytes, and cutting it at the limit can split a character, so it is
    // converted to valid UTF-8 for the JSON reply.
    reply["stdout"] = util::utf8_lossy(run->out);
    reply["stderr"] = util::utf8_lossy(run->err);
    co_return reply;
}

}  // namespace tamber_worker::lighting
