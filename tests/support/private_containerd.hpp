// A real containerd run privately for a test suite: all its state in a
// temporary folder, its socket the only way in (tests/support/run-containerd),
// stopped by its own PID. Images reach its "moby" namespace the way they reach
// a host's: `ctr images import` of an OCI archive built here.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "support/config_fixtures.hpp"

namespace tamber_worker::testing {

// An OCI image made in the test: a config, one layer and the manifest naming them.
struct TestOciImage {
    std::string name;  // as containerd records it ("docker.io/tamber/regtest:v1")
    std::string manifest;
    std::string manifest_digest;
    std::string config_digest;
    std::string layer;
    std::string layer_digest;
};

// "sha256:" and the hex SHA-256 of the bytes.
[[nodiscard]] std::string oci_digest(std::string_view bytes);

class PrivateContainerd {
public:
    // Starts containerd; `skip_reason()` says why when it could not.
    PrivateContainerd();
    ~PrivateContainerd();
    PrivateContainerd(const PrivateContainerd&) = delete;
    PrivateContainerd& operator=(const PrivateContainerd&) = delete;

    [[nodiscard]] const std::string& skip_reason() const { return skip_reason_; }
    [[nodiscard]] std::filesystem::path socket() const { return state_.path() / "containerd.sock"; }

    // An image named `name` with a layer of `layer_bytes` random bytes (in a
    // gzip tar), imported into `name_space`; an empty name on failure.
    [[nodiscard]] TestOciImage import_image(const std::string& name, std::size_t layer_bytes,
                                            const std::string& name_space = "moby");
    // Puts `bytes` into the content store of `name_space` as they are; its digest, empty on failure.
    [[nodiscard]] std::string ingest(const std::string& bytes, const std::string& name_space = "moby");

private:
    bool run_script(const std::string& command);
    [[nodiscard]] bool ctr(const std::vector<std::string>& arguments, const std::string& stdin_text = {});

    TempDir state_;
    std::string skip_reason_;
    unsigned images_ = 0;
};

}  // namespace tamber_worker::testing
