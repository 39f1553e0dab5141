// The fixture of the tests that speak to a real NFSv3 server: each test gets
// a fresh directory below the export, filled on disk before any NFS call
// looks at it, and an origin whose subpath is that directory.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <utility>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "support/file_at_path.hpp"
#include "nfs/libnfs_client.hpp"
#include "nfs/origin.hpp"
#include "support/enrollment_env.hpp"
#include "support/file_helpers.hpp"
#include "support/ganesha_server.hpp"

namespace tamber_worker::nfs_server_fixture {

// Below the kernel's ephemeral range, so no outgoing connection takes them.
inline constexpr std::uint16_t kNfsPort = 20049;
inline constexpr std::uint16_t kMountPort = 20050;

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
        // A folder of this run's own: the server may still hold handles of
        // the one an earlier repetition removed, and answer them stale.
        static int runs = 0;
        name = std::string(info->test_suite_name()) + "-" + info->name() + "-" + std::to_string(++runs);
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

inline std::string random_bytes(std::size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(count, '\0');
    for (char& c : bytes) c = static_cast<char>(generator());
    return bytes;
}

// A pacer that counts what it lets through.
class CountingPacer final : public nfs::NfsPacer {
public:
    boost::asio::awaitable<void> acquire(std::uint64_t bytes) override {
        paced += bytes;
        co_return;
    }
    std::uint64_t own_rate() const override { return 0; }
    std::uint64_t paced = 0;
};

// A server test with a local scratch folder and helpers for whole-file work.
class NfsLocalTreeTest : public NfsServerTest {
protected:
    explicit NfsLocalTreeTest(std::string prefix) : prefix_(std::move(prefix)) {}

    void SetUp() override {
        NfsServerTest::SetUp();
        if (IsSkipped() || HasFailure()) return;
        local = std::filesystem::temp_directory_path() / fmt::format("{}-{}-{}", prefix_, ::getpid(), name);
        std::filesystem::remove_all(local);
        std::filesystem::create_directories(local);
    }
    void TearDown() override {
        if (!local.empty()) std::filesystem::remove_all(local);
    }

    // The handle of `relative` below the test's directory.
    nfs::NfsFileHandle handle_of(const std::string& relative) {
        return testing::run_to_end([&]() -> boost::asio::awaitable<nfs::NfsFileHandle> {
            auto opened = co_await client->open(origin());
            if (!opened) throw std::runtime_error(opened.error());
            auto found = co_await (*opened)->lookup((*opened)->root(), relative);
            co_await (*opened)->close();
            if (!found || !*found) throw std::runtime_error("missing " + relative);
            co_return (*found)->handle;
        }());
    }

    nfs::NfsResult<void> striped(const std::string& relative, const std::filesystem::path& partial, std::uint64_t start,
                                 std::uint64_t end, std::uint64_t* reported = nullptr, nfs::NfsPacer* pacer = nullptr) {
        const nfs::NfsFileHandle file = handle_of(relative);
        return testing::run_to_end(client->read_striped(origin(), file, test_support::file_at(partial), start, end,
                                               [reported](std::uint64_t bytes) {
                                                   if (reported != nullptr) *reported += bytes;
                                               },
                                               pacer));
    }

    // Runs `body` on a session of the test's origin, closing it afterwards.
    template <class Body>
    nfs::NfsResult<void> on_session(Body body) {
        return testing::run_to_end([&]() -> boost::asio::awaitable<nfs::NfsResult<void>> {
            auto opened = co_await client->open(origin());
            if (!opened) co_return std::unexpected(opened.error());
            auto result = co_await body(**opened);
            co_await (*opened)->close();
            co_return result;
        }());
    }

    std::filesystem::path local;

private:
    std::string prefix_;
};

}  // namespace tamber_worker::nfs_server_fixture
