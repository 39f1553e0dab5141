// A stand-in for the Docker Engine API on a Unix socket, for the faults a
// real engine will not produce on demand: scripted replies per request path,
// error statuses, malformed or truncated bodies, a daemon that never answers.
// Every request it receives is recorded.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tamber_worker::testing {

class DockerEngineStub {
public:
    struct Reply {
        enum class Behaviour {
            Answer,    // the status and body as given
            Hang,      // read the request and never answer
            Truncate,  // announce the body's length plus some, send the body, close
            Close,     // close the connection without a reply
        };
        unsigned status = 200;
        std::string body;
        Behaviour behaviour = Behaviour::Answer;
    };

    struct Request {
        std::string method;
        // Path and query, as sent.
        std::string target;
        std::string body;
    };

    // Listens on `socket_path` at once; answers 404 to anything not scripted.
    explicit DockerEngineStub(std::filesystem::path socket_path);
    ~DockerEngineStub();
    DockerEngineStub(const DockerEngineStub&) = delete;
    DockerEngineStub& operator=(const DockerEngineStub&) = delete;

    // The reply to requests whose target (path and query) is `target`; a
    // target without "?" also answers that path with any query, unless a
    // reply for the exact target is scripted too.
    void script(const std::string& target, Reply reply);
    void script_json(const std::string& target, std::string body) { script(target, Reply{200, std::move(body)}); }

    [[nodiscard]] std::vector<Request> requests() const;
    [[nodiscard]] const std::filesystem::path& socket_path() const { return socket_path_; }
    // "unix://{socket path}", for DOCKER_HOST.
    [[nodiscard]] std::string docker_host() const { return "unix://" + socket_path_.string(); }

private:
    struct Server;

    std::filesystem::path socket_path_;
    std::unique_ptr<Server> server_;
};

}  // namespace tamber_worker::testing
