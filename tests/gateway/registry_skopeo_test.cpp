// A real OCI client pulls from the registry over TLS with a worker's client
// certificate and a registry grant: skopeo checks every blob against its
// digest, so a finished copy proves the bytes end to end.
#include <gtest/gtest.h>

#include <fstream>

#include "support/child_process.hpp"
#include "support/private_mounts.hpp"
#include "support/registry_fixture.hpp"
#include "support/registry_grants.hpp"
#include "support/registry_tls_server.hpp"
#include "support/test_pki.hpp"

namespace tamber_worker::gateway {
namespace {

// Starts a TLS server around the registry handler and runs skopeo as a child process against it,
// once with a client certificate and once without. SetUp turns the switch on, issues both sides'
// certificates from one test CA and writes two certificate directories; the helpers then build a
// URL, add the credentials and run the tool. Both directories trust the server and both runs send
// the same kind of credentials, so the client certificate is what separates success from refusal.
// The child is given only PATH and HOME, with HOME inside the test's directory to keep the user's
// own settings out.
std::map<std::string, std::string> skopeo_env(const std::filesystem::path& home) {
    const char* path = std::getenv("PATH");
    return {{"PATH", path ? path : "/usr/sbin:/usr/bin:/sbin:/bin"}, {"HOME", home.string()}};
}

// The two directory paths are initialised from work and so must follow it. The server's context
// points into runtime, which has to outlive the server.
class RegistrySkopeo : public testing::RegistryContainerdSuite {
protected:
    void SetUp() override {
        RegistryContainerdSuite::SetUp();
        if (IsSkipped()) return;
        if (!std::filesystem::exists("/usr/bin/skopeo")) GTEST_SKIP() << "skopeo is not installed";
        set_lan_registry_enabled(true);
        const auto ca = testing::TestCa::create("registry test CA");
        const auto server_cert = ca.issue_server("localhost");
        // The certificate carries the node name that the registry grant is made out to; a grant
        // presented by another node is refused.
        const auto client_cert = ca.issue(std::string(testing::kRegistryDestNode));
        std::filesystem::create_directories(with_certificate);
        std::filesystem::create_directories(without_certificate);
        // skopeo finds these by name: ca.crt is the authority to trust, and a .cert file is paired
        // with the .key file of the same stem.
        std::ofstream(with_certificate / "ca.crt") << ca.cert_pem();
        std::ofstream(with_certificate / "client.cert") << client_cert.cert_pem;
        std::ofstream(with_certificate / "client.key") << client_cert.key_pem;
        // The CA is still present here, so the TLS handshake does not fail over the server's
        // certificate and the request gets as far as the registry's own check.
        std::ofstream(without_certificate / "ca.crt") << ca.cert_pem();
        server = std::make_unique<testing::RegistryTlsServer>(server_cert.cert_pem, server_cert.key_pem, ca.cert_pem(),
                                                              testing::registry_test_context(&runtime.blocking()));
    }
    void TearDown() override {
        // The server goes first, while the runtime it works on is still alive. After a skipped
        // SetUp the pointer is null and reset does nothing.
        server.reset();
        set_lan_registry_enabled(false);
    }

    // The separator selects the kind of reference: ":" with "v1" gives a tag, "@" with
    // "sha256:..." gives a digest.
    std::string image_url(std::string_view reference_separator, std::string_view reference) const {
        return fmt::format("docker://127.0.0.1:{}/{}{}{}", server->port(),
                           testing::lan_name(testing::kRegistryTestRepository), reference_separator, reference);
    }

    // The options carry the src prefix because only the source is a registry; the destination is a
    // local directory.
    testing::ChildResult copy(const std::string& source, const std::string& destination,
                              const std::filesystem::path& cert_dir) {
        return run_skopeo({"copy", "--src-cert-dir", cert_dir.string(), "--src-creds", credentials(), source,
                           destination});
    }
    testing::ChildResult inspect_raw(const std::string& url, const std::filesystem::path& cert_dir) {
        return run_skopeo({"inspect", "--raw", "--cert-dir", cert_dir.string(), "--creds", credentials(), url});
    }

    static std::string credentials() { return "registry:" + testing::registry_grant(); }

    testing::ChildResult run_skopeo(std::vector<std::string> arguments) {
        // Global options must stand before the subcommand, hence the insert at the front: "skopeo
        // --insecure-policy copy ...". The option lets skopeo run without a signature policy file
        // on the host.
        arguments.insert(arguments.begin(), {"skopeo", "--insecure-policy"});
        return testing::run_child(testing::with_private_mounts(std::move(arguments), {testing::kContainerToolsState}),
                                  {.env = skopeo_env(work.path()), .timeout = std::chrono::seconds(120)});
    }

    test_support::RunningRuntime runtime;
    testing::TempDir work;
    std::filesystem::path with_certificate = work / "certs-with-client";
    std::filesystem::path without_certificate = work / "certs-without-client";
    std::unique_ptr<testing::RegistryTlsServer> server;
};

// A file that is missing reads as an empty string, so the comparison in the test fails instead of
// an exception being thrown.
std::string read_copied_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(RegistrySkopeo, CopiesTheImageIntactOverTlsWithAClientCertificate) {
    const auto destination = work / "copied";
    const auto copied = copy(image_url(":", "v1"), "oci:" + destination.string() + ":v1", with_certificate);
    ASSERT_EQ(copied.exit_code, 0) << copied.out << copied.err;
    // An OCI layout names each blob by its bare hex digest, so substr(7) cuts the seven characters
    // of "sha256:".
    const auto blobs = destination / "blobs" / "sha256";
    // Compared inside EXPECT_TRUE so that a mismatch does not print the whole layer.
    EXPECT_TRUE(read_copied_file(blobs / image->layer_digest.substr(7)) == image->layer);
    EXPECT_EQ(read_copied_file(blobs / image->manifest_digest.substr(7)), image->manifest);
    EXPECT_EQ(server->aborted_bodies(), 0u);

    for (const auto& url : {image_url(":", "v1"), image_url("@", image->manifest_digest)}) {
        // With --raw skopeo prints the manifest bytes as received, so tag and digest can both be
        // held to the exact stored text.
        const auto raw = inspect_raw(url, with_certificate);
        ASSERT_EQ(raw.exit_code, 0) << url << raw.err;
        EXPECT_EQ(raw.out, image->manifest) << url;
    }
}

TEST_F(RegistrySkopeo, AClientWithoutAWorkerCertificateIsRefused) {
    const auto refused = inspect_raw(image_url(":", "v1"), without_certificate);
    EXPECT_NE(refused.exit_code, 0);
    // A non-zero exit alone could also mean a failed connection or handshake; the text shows that
    // the registry answered and refused.
    EXPECT_NE(refused.err.find("authentication required"), std::string::npos) << refused.err;
}

}  // namespace
}  // namespace tamber_worker::gateway
