// A stand-in inference engine for the process runtime's tests, run as a real
// child process. It listens on 127.0.0.1, answers its health path (after an
// optional delay, with a chosen status), can be told to exit, and shows what
// it was started with.
//
//   test_engine --port N [--health-path /health] [--health-delay-ms N]
//               [--health-status N] [--exit-after-ms N] [--exit-code N]
//               [--ignore-term] [--print-env] [--stdout TEXT] [--stderr TEXT]
//               [--stdout-bytes N] [--spawn-sleeper PIDFILE] [--env-file PATH]
//               [--port-optional] [--served-model NAME]
//
// With --port-optional an engine whose port is taken keeps running without
// answering, so that several copies can be started on one port.
//
// Requests: GET <health path> → the health status (503 before the delay);
// GET /exit?code=N → answers 200, then exits with N; with --served-model,
// GET /v1/models → 200 with a model list naming NAME; any other path → 404.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Options {
    int port = 0;
    std::string health_path = "/health";
    long health_delay_ms = 0;
    int health_status = 200;
    long exit_after_ms = -1;
    int exit_code = 0;
    bool ignore_term = false;
    bool print_env = false;
    std::string stdout_text;
    std::string stderr_text;
    long stdout_bytes = 0;
    std::string sleeper_pid_file;
    std::string env_file;
    bool port_optional = false;
    std::string served_model;
};

long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void answer(int fd, int status, std::string body = {}) {
    if (body.empty()) body = std::to_string(status) + "\n";
    write_all(fd, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        const auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (flag == "--port") options.port = std::atoi(value().c_str());
        else if (flag == "--health-path") options.health_path = value();
        else if (flag == "--health-delay-ms") options.health_delay_ms = std::atol(value().c_str());
        else if (flag == "--health-status") options.health_status = std::atoi(value().c_str());
        else if (flag == "--exit-after-ms") options.exit_after_ms = std::atol(value().c_str());
        else if (flag == "--exit-code") options.exit_code = std::atoi(value().c_str());
        else if (flag == "--ignore-term") options.ignore_term = true;
        else if (flag == "--print-env") options.print_env = true;
        else if (flag == "--stdout") options.stdout_text = value();
        else if (flag == "--stderr") options.stderr_text = value();
        else if (flag == "--stdout-bytes") options.stdout_bytes = std::atol(value().c_str());
        else if (flag == "--spawn-sleeper") options.sleeper_pid_file = value();
        else if (flag == "--env-file") options.env_file = value();
        else if (flag == "--port-optional") options.port_optional = true;
        else if (flag == "--served-model") options.served_model = value();
    }
    if (options.ignore_term) ::signal(SIGTERM, SIG_IGN);

    // A second member of the engine's process group, as real engines have
    // worker processes; it sleeps until its group is signalled.
    if (!options.sleeper_pid_file.empty()) {
        const pid_t sleeper = ::fork();
        if (sleeper == 0) {
            if (options.ignore_term) ::signal(SIGTERM, SIG_IGN);
            for (;;) ::pause();
        }
        const std::string temp = options.sleeper_pid_file + ".part";
        std::ofstream(temp) << sleeper << "\n";
        std::rename(temp.c_str(), options.sleeper_pid_file.c_str());
    }

    if (options.print_env || !options.env_file.empty()) {
        std::string text;
        for (char** entry = environ; *entry != nullptr; ++entry) text += std::string(*entry) + "\n";
        if (options.print_env) write_all(STDOUT_FILENO, text);
        if (!options.env_file.empty()) {
            // Written whole, then renamed, so a reader never sees a part.
            const std::string temp = options.env_file + ".part";
            std::ofstream(temp) << text;
            std::rename(temp.c_str(), options.env_file.c_str());
        }
    }
    if (options.stdout_bytes > 0) {
        std::string block(4096, 'x');
        for (long written = 0; written < options.stdout_bytes; written += 4096) {
            const auto count = static_cast<std::size_t>(std::min<long>(4096, options.stdout_bytes - written));
            write_all(STDOUT_FILENO, block.substr(0, count - 1) + "\n");
        }
    }

    if (!options.stdout_text.empty()) write_all(STDOUT_FILENO, options.stdout_text);
    if (!options.stderr_text.empty()) write_all(STDERR_FILENO, options.stderr_text);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(options.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0) {
        std::perror("test_engine: listen");
        if (!options.port_optional) return 3;
        for (;;) ::pause();
    }

    const long started = now_ms();
    for (;;) {
        if (options.exit_after_ms >= 0 && now_ms() - started >= options.exit_after_ms) return options.exit_code;
        pollfd waiting{listener, POLLIN, 0};
        if (::poll(&waiting, 1, 20) <= 0) continue;
        const int connection = ::accept(listener, nullptr, nullptr);
        if (connection < 0) continue;
        std::string request;
        char buffer[2048];
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            const ssize_t n = ::read(connection, buffer, sizeof buffer);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        const auto first_space = request.find(' ');
        const auto second_space = request.find(' ', first_space + 1);
        const std::string target = first_space == std::string::npos || second_space == std::string::npos
                                       ? ""
                                       : request.substr(first_space + 1, second_space - first_space - 1);
        if (target.rfind("/exit", 0) == 0) {
            const auto code = target.find("code=");
            answer(connection, 200);
            ::close(connection);
            return code == std::string::npos ? 0 : std::atoi(target.c_str() + code + 5);
        }
        if (target == "/v1/models" && !options.served_model.empty()) {
            answer(connection, 200, R"({"object":"list","data":[{"id":")" + options.served_model + R"(","object":"model"}]})");
        } else if (target == options.health_path) {
            answer(connection, now_ms() - started >= options.health_delay_ms ? options.health_status : 503);
        } else {
            answer(connection, 404);
        }
        ::close(connection);
    }
}
