// A real NFSv3 server for the shared-origin tests: nfs-ganesha started by
// tests/support/run-nfs-ganesha on fixed loopback ports, exporting a
// directory of its own (root not squashed) and a second one that only
// accepts reserved source ports. One server per test process and port pair;
// it is stopped by its PID when the process ends.
//
// When the server cannot be started (not root, packages missing) the tests
// skip with the reason; with TMBR_REQUIRE_NFS_SERVER set (CI sets it) they
// fail instead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "nfs/origin.hpp"

namespace tamber_worker::testing {

class GaneshaServer {
public:
    // The process's server on these ports, started on first use; none, with
    // `why` set, when it cannot run.
    static GaneshaServer* on_ports(std::uint16_t nfs_port, std::uint16_t mount_port, std::string& why);

    // Whether a missing server must fail the tests rather than skip them.
    static bool required();

    [[nodiscard]] const std::filesystem::path& state_dir() const { return state_; }
    // The directory exported as `export_path()`.
    [[nodiscard]] std::filesystem::path export_dir() const { return state_ / "export"; }
    [[nodiscard]] std::filesystem::path reserved_export_dir() const { return state_ / "export-reserved"; }
    // The directory exported with root squashed to uid 65534.
    [[nodiscard]] std::filesystem::path squash_export_dir() const { return state_ / "export-squash"; }
    [[nodiscard]] std::uint16_t nfs_port() const { return nfs_port_; }
    [[nodiscard]] std::uint16_t mount_port() const { return mount_port_; }

    // An origin on the first export, with both ports given.
    [[nodiscard]] nfs::NfsOrigin origin(std::optional<std::string> subpath = std::nullopt) const;
    // An origin on the export that squashes root.
    [[nodiscard]] nfs::NfsOrigin squash_origin(std::optional<std::string> subpath = std::nullopt) const;

    // Stops the server (its export stays) and starts it again.
    bool stop();
    bool start(std::string& why);
    // Freezes and thaws the server process: a server that stops answering.
    void freeze();
    void thaw();

    ~GaneshaServer();

private:
    GaneshaServer(std::filesystem::path state, std::uint16_t nfs_port, std::uint16_t mount_port)
        : state_(std::move(state)), nfs_port_(nfs_port), mount_port_(mount_port) {}

    [[nodiscard]] int server_pid() const;

    std::filesystem::path state_;
    std::uint16_t nfs_port_;
    std::uint16_t mount_port_;
    bool running_ = false;
};

}  // namespace tamber_worker::testing
