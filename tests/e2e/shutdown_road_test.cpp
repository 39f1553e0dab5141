// The worker ends on SIGTERM whatever it is doing: signalled while it copies
// a model of 200,000 small files from a mounted shared origin, it exits
// cleanly, saying it shuts down, without waiting for the copy to run to its
// end: nothing of the model is published. How soon after the signal it ends
// is measured here only to be printed; bench/large-tree.txt keeps the figure.
// That each phase of a staging ends at its next entry is what the cache
// suite's shutdown cases check.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <string>

#include "e2e/staging_road.hpp"

namespace tamber_worker::e2e {
namespace {

constexpr std::string_view kShutdownOrigin = "/var/lib/tamber/origin";
constexpr std::string_view kShutdownRepo = "org/many-files";
constexpr std::size_t kShutdownFolders = 200;
constexpr std::size_t kShutdownFilesPerFolder = 1'000;

class ShutdownRoad : public StagingRoadTest {
protected:
    // The model on the origin in the hub layout: refs/main and 200,000 small
    // plain files in 200 folders of its snapshot.
    void make_origin_model() {
        const fs::path repo = host().path(fmt::format("{}/hub/{}", kShutdownOrigin, repo_dir_name(kShutdownRepo)));
        fs::create_directories(repo / "refs");
        host().write_file(fmt::format("{}/hub/{}/refs/main", kShutdownOrigin, repo_dir_name(kShutdownRepo)),
                          std::string(kRoadRevision));
        const fs::path snapshot = repo / "snapshots" / std::string(kRoadRevision);
        for (std::size_t folder = 0; folder < kShutdownFolders; ++folder) {
            const fs::path dir = snapshot / fmt::format("part-{:03}", folder);
            fs::create_directories(dir);
            for (std::size_t file = 0; file < kShutdownFilesPerFolder; ++file) {
                const std::string name = (dir / fmt::format("file-{:04}.bin", file)).string();
                const std::string content = fmt::format("{}/{}\n", folder, file);
                const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                ASSERT_GE(fd, 0) << name;
                ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
                ::close(fd);
            }
        }
    }

    void write_origin_manifest() {
        const Json manifest{
            {"image", ""},
            {"dataRoot", "/var/lib/tamber"},
            {"sharedOrigin", {{"kind", "path"}, {"hostPath", std::string(kShutdownOrigin)}}},
        };
        host().write_file("/etc/tamber/manifest.json", manifest.dump());
    }

    static Json origin_stage_payload(const std::string& operation_id) {
        return Json{{"model",
                     {{"hfRepo", std::string(kShutdownRepo)},
                      {"source", "huggingface"},
                      {"downloadable", true},
                      {"revision", kRoadRevision}}},
                    {"targetStorage", "primary"},
                    {"operationId", operation_id}};
    }
};

TEST_F(ShutdownRoad, SigtermEndsTheWorkerWhileItCopiesTwoHundredThousandFiles) {
    ASSERT_NO_FATAL_FAILURE(make_origin_model());
    write_origin_manifest();
    auto running = start_registered_worker();
    ASSERT_TRUE(running.session);
    const std::string operation_id = "op-shutdown";
    const std::string request_id =
        running.session->send_command("cmd:stage_resources", origin_stage_payload(operation_id));

    // The copy from the origin is under way (the origin was listed, the
    // model found there); the signal comes while it copies.
    const auto copying = running.session->wait_for_message_containing(
        "copying from shared cache", [&operation_id](const auto& message) {
            return message.value("type", "") == "worker:activity" &&
                   message["payload"].value("operationId", "") == operation_id;
        },
        kWait);
    ASSERT_TRUE(copying) << running.worker->err();
    std::this_thread::sleep_for(500ms);
    ASSERT_FALSE(running.session->wait_for_response(request_id, 0ms)) << "the staging ended before the signal";

    const auto signalled = std::chrono::steady_clock::now();
    running.worker->send_signal(SIGTERM);
    const auto exit = running.worker->wait_exit(kWait);
    ASSERT_TRUE(exit) << "the worker did not end after SIGTERM; its log:\n" << running.worker->err();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
    std::cout << fmt::format("[shutdown] exited {} ms after SIGTERM", took.count()) << std::endl;
    RecordProperty("exit_ms", static_cast<int>(took.count()));
    EXPECT_EQ(exit->code, 0) << running.worker->err();
    EXPECT_NE(running.worker->err().find("shutting down"), std::string::npos) << running.worker->err();

    // It stopped where it was: the model was not published.
    const std::string repo = repo_path(std::string(kShutdownRepo));
    EXPECT_FALSE(host().read_file(repo + "/refs/main")) << "the staging ran on to its end after SIGTERM";
}

}  // namespace
}  // namespace tamber_worker::e2e
