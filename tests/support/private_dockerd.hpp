// A real Docker Engine run privately for a test suite: all its state in a
// temporary folder, its socket the only way in (tests/support/run-dockerd),
// stopped by its own PID. Tests skip where no engine can be started.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "support/config_fixtures.hpp"

namespace tamber_worker::testing {

class PrivateDockerd {
public:
    // Starts the engine; `skip_reason()` says why when it could not.
    PrivateDockerd();
    ~PrivateDockerd();
    PrivateDockerd(const PrivateDockerd&) = delete;
    PrivateDockerd& operator=(const PrivateDockerd&) = delete;

    [[nodiscard]] const std::string& skip_reason() const { return skip_reason_; }
    [[nodiscard]] std::filesystem::path socket() const { return state_.path() / "docker.sock"; }
    // "unix://{socket}", for DOCKER_HOST.
    [[nodiscard]] std::string docker_host() const { return "unix://" + socket().string(); }

    // Stops the engine and starts it again on the same state (a daemon restart).
    bool restart();
    // Imports an image made of a static busybox at /bin/busybox (plus `files`,
    // path below the image's root → content) as `reference` ("repository:tag"),
    // with an optional image setting in Dockerfile form (for example a CMD).
    // False also for a file path that is absolute or climbs out of the image.
    bool import_busybox_image(const std::string& reference, const std::map<std::string, std::string>& files = {},
                              const std::string& change = {});

private:
    bool run_script(const std::string& command);

    TempDir state_;
    std::string skip_reason_;
};

}  // namespace tamber_worker::testing
