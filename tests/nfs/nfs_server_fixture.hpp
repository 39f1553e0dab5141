// The fixture of the tests that speak to a real NFSv3 server: each test gets
// a fresh directory below the export, filled on disk before any NFS call
// looks at it, and an origin whose subpath is that directory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "nfs/libnfs_client.hpp"
#include "nfs/origin.hpp"
#include "support/enrollment_env.hpp"
#include "support/file_helpers.hpp"
#include "support/ganesha_server.hpp"

namespace tamber_worker::nfs_server_fixture {

inline constexpr std::uint16_t kNfsPort = 38049;
inline constexpr std::uint16_t kMountPort = 38050;

// The error of an outcome, "" for a success.
template <class T>
std::string error_of(const nfs::NfsResult<T>& outcome) {
    return outcome ? std::string() : outcome.error();
}

class NfsServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        server = testing::GaneshaServer::on_ports(kNfsPort, kMountPort, why);
        if (server == nullptr) {
            if (testing::GaneshaServer::required()) FAIL() << why;
            GTEST_SKIP() << why;
        }
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        name = std::string(info->test_suite_name()) + "-" + info->name();
        std::filesystem::remove_all(dir());
        std::filesystem::create_directories(dir());
        client = nfs::make_libnfs_client();
    }

    // The test's own directory below the export, the origin's root.
    [[nodiscard]] std::filesystem::path dir() const { return server->export_dir() / name; }
    [[nodiscard]] nfs::NfsOrigin origin() const { return server->origin(name); }

    void write(const std::filesystem::path& relative, std::string_view text) const {
        std::filesystem::create_directories((dir() / relative).parent_path());
        testing::write_text(dir() / relative, text);
    }
    void link(const std::filesystem::path& relative, const std::string& target) const {
        std::filesystem::create_directories((dir() / relative).parent_path());
        std::filesystem::create_symlink(target, dir() / relative);
    }

    testing::GaneshaServer* server = nullptr;
    std::string name;
    std::shared_ptr<nfs::NfsOriginClient> client;
};

}  // namespace tamber_worker::nfs_server_fixture
