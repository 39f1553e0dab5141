// Peers are served only from the worker's own repository: in a sticky 1777
// hub, another user (uid 65534) puts a repository of its own, or a link to a
// host folder shaped like one, at the model's name. Neither is served; the
// worker's own repository at the same name is.
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cache/foreign_staging.hpp"
#include "gateway/transfer_bench.hpp"

namespace tamber_worker::gateway_test {
namespace {

namespace fs = std::filesystem;
using foreign_staging::give_to;
using foreign_staging::kOtherUser;

const std::string kNotServedBody =
    R"({"error":{"message":"peer file serving is forbidden","type":"gateway_error","code":"forbidden"}})";
const std::string kNoRouteBody = R"({"error":{"message":"no such engine route","type":"gateway_error","code":"not_found"}})";

TEST(PeerFilesOfAnotherUser, AnotherUsersEntryAtTheNameIsNeverServed) {
    TransferBench bench;
    bench.repo().add_linked_file("w.bin", "weights");
    foreign_staging::open_hub_to_others(bench.hub(), bench.root().parent_path());
    const fs::path repo = bench.repo().dir();
    const fs::path kept = bench.root() / "kept";
    bench.start();
    const std::string grant = mint_models_grant();
    const std::vector<std::string> authorised = {"-H", "Authorization: Bearer " + grant};
    ASSERT_EQ(curl_get(bench.file_url("w.bin"), authorised).body, "weights");

    // The worker's repository moved aside; what another user puts at the name
    // holds the same file with other bytes.
    fs::rename(repo, kept);
    struct Case {
        std::string label;
        unsigned status;
        std::string body;
    };
    const Case cases[] = {
        {"another user's repository", 403u, kNotServedBody},
        {"another user's link to a host folder shaped like the repository", 404u, kNoRouteBody},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.status == 403u) {
            fs::create_directories(repo);
            fs::copy(kept, repo, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            test_support::write_text_file(fs::path(repo) / "blobs" / test_support::sha256_hex("weights"), "theirs!");
            give_to(repo, kOtherUser);
        } else {
            const fs::path host = bench.root() / "host";
            fs::copy(kept, host, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            test_support::write_text_file(host / "blobs" / test_support::sha256_hex("weights"), "theirs!");
            fs::create_directory_symlink(host, repo);
            give_to(repo, kOtherUser);
        }
        const auto got = curl_get(bench.file_url("w.bin"), authorised);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.body, c.body);
        fs::remove_all(repo);
    }
    fs::rename(kept, repo);
    EXPECT_EQ(curl_get(bench.file_url("w.bin"), authorised).body, "weights");
}

}  // namespace
}  // namespace tamber_worker::gateway_test
